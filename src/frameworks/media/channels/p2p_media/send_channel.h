// `rtdp_send` and `jutp_send`: every linked input stream goes to the peer over a link of its own.
//
// The control "p2pex.get_status" gives the state of the first stream's tunnel as a text. Its parameter "buffer" is the
// `media_token` of a `std::string` for that text; "buffer_size" is that of a `size_t` with the room for the text and a
// NUL, which is given the text's length.
#pragma once

#include <vector>

#include "p2p_media/send_stream.h"

namespace jme::p2p_media {

class send_channel final : public p2p_channel {
public:
    using p2p_channel::p2p_channel;

    const p2p::log_target& log() const override { return traits().send_log; }

private:
    int on_link(const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
    void on_istream_destroy(media_istream& istream, const ctx_event& event) override;

    void on_connected(const ctx_event& event) override;
    void pass_on(std::string_view control, media_params& params, const ctx_event& event) override;
    bool overloaded() const override;

    int follow_source(media_istream& istream, const ctx_event& event);
    bool can_open_streams() const;
    void get_status(const media_params* params) const;
    std::vector<std::shared_ptr<send_stream>> streams() const;
};

}  // namespace jme::p2p_media

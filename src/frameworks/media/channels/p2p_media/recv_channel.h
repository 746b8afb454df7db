// `rtdp_recv` and `jutp_recv`: every stream link that the peer opens becomes an output stream.
#pragma once

#include <vector>

#include "p2p_media/recv_stream.h"

namespace jme::p2p_media {

class recv_channel final : public p2p_channel {
public:
    using p2p_channel::p2p_channel;

    /// Takes a stream link or a mirror whose request names this channel's control link.
    link_request_result on_stream(const p2p::link_ptr& link, const stream_request& request, const ctx_event& event);

    const p2p::log_target& log() const override { return traits().recv_log; }

private:
    /// A mirror that came before the relay's own link. It gets no answer until the relay has named its sender, as any
    /// node can guess the ids in a mirror's request.
    struct early_mirror {
        p2p::link_ptr link;
        remote_link from;
    };

    void on_destroy(const ctx_event& event) override;
    int on_link(const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;
    int on_ostream_create(media_ostream& ostream, const ctx_event& event) override;
    void on_ostream_destroy(media_ostream& ostream, const ctx_event& event) override;
    void pass_on(std::string_view control, media_params& params, const ctx_event& event) override;

    link_request_result add_stream(const p2p::link_ptr& link, const stream_request& request, const ctx_event& event);
    link_request_result add_mirror(const p2p::link_ptr& link, remote_link from, const ctx_event& event);
    void answer_early_mirrors(recv_stream& stream, const ctx_event& event);

    template <class Test>
    std::shared_ptr<recv_stream> find_stream(const Test& test) const;
    std::shared_ptr<recv_stream> target_stream(const ctx_event& event) const;

    std::vector<early_mirror> early_mirrors_;
};

}  // namespace jme::p2p_media

// The sending end of a stream: it sends the samples, and makes their source follow the state of the links.
#pragma once

#include "p2p_media/stream_link_data.h"

namespace jme::p2p_media {

/// Serves an input stream for as long as that is linked to one source.
class send_stream final : public stream_link_data {
public:
    send_stream(std::shared_ptr<p2p_channel> owner, media_istream& istream, media_ref<media_ostream> source);

    const media_ref<media_ostream>& source() const { return source_; }
    bool is_video() const { return type_->content == media_content::video; }
    bool holds_source_back() const { return is_video() && overloaded(); }

    /// The mirror when it is connected, or else the link when that is; otherwise null.
    std::shared_ptr<channel_link> active_link() const;

    /// Asks the peer for `link_`. 0, or -2 when the request cannot be built or the link cannot be made.
    int open(const ctx_event& event);

    void write(const media_sample& sample, const ctx_event& event);
    void pass_on(std::string_view control, media_params* params, const ctx_event& event) override;

private:
    int open_mirror(const remote_link& receiver, const ctx_event& event);
    int link_create(std::shared_ptr<channel_link>& slot, stream_request request, p2p::link_create_param param,
                    const ctx_event& event);

    void await_key_frame(const media_sample& sample, const ctx_event& event);
    void announce_format(const media_type& type, const ctx_event& event);

    void on_consumers(const consumer_report& report, const ctx_event& event) override;
    void on_link_data(channel_link&, byte_span, const ctx_event&) override {}
    void on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) override;
    void on_bandwidth(const channel_link& link, uint32_t kbps, const ctx_event& event);
    void ask_rate(std::optional<int32_t> kbps, const ctx_event& event);
    void on_dropped(const ctx_event& event) override { resume_source(event); }
    void destroy_stream(const ctx_event& event) override;

    bool overloaded() const { return (link_ && link_->overloaded()) || (mirror_ && mirror_->overloaded()); }
    void pause_source(const ctx_event& event);
    void resume_source(const ctx_event& event);
    void ask_source(std::string_view control, const char* reason, const ctx_event& event);
    int ctrl_source(std::string_view control, media_params* params, const ctx_event& event);

    const media_ref<media_istream> istream_;
    const media_ref<media_ostream> source_;
    const media_type_ref type_;  ///< as the link's request announced it
    size_t format_length_;       ///< of the block that the peer has
    uint32_t sample_counter_ = 0;
    bool key_seen_ = false;
    bool source_paused_ = false;  ///< for an overload
};

}  // namespace jme::p2p_media

// The receiving end of a stream: it writes the messages of its links to an output stream, and tells the sender who
// takes them.
#pragma once

#include <atomic>

#include "p2p_media/stream_link_data.h"

namespace jme::p2p_media {

class recv_stream final : public stream_link_data {
public:
    recv_stream(std::shared_ptr<p2p_channel> owner, remote_link from)
        : stream_link_data(std::move(owner)), from_(std::move(from)) {}

    /// Where the peer has the stream from, when it is a relay. Only that node may mirror it.
    const remote_link& from() const { return from_; }

    /// What this node says of the stream when it relays it. For any thread.
    remote_link sender_link() const;

    bool is_open() const { return link_ != nullptr; }
    bool has_mirror() const { return mirror_ != nullptr; }

    /// These accept the peer's link in place of the one that there is.
    bool accept_link(const p2p::link_ptr& link, const ctx_event& event);
    bool accept_mirror(const p2p::link_ptr& link, const ctx_event& event);

    void attach(media_ostream& ostream) { ostream_ = media_ref(&ostream); }
    void report_consumers(std::string_view change, const ctx_event& event);

    /// Whether a control is aimed at the consumers' streams or at this one.
    enum class aim { consumer, own_stream };
    void ctrl_consumers(std::string_view control, media_params* params, aim target, const ctx_event& event);

private:
    bool accept(std::shared_ptr<channel_link>& slot, const p2p::link_ptr& link, const ctx_event& event);
    consumer_report consumers() const;
    int write_sample(byte_span message, bool over_mirror, const ctx_event& event);

    void pass_on(std::string_view control, media_params* params, const ctx_event& event) override;
    void on_format(media_params& params, const ctx_event& event) override;
    void on_link_data(channel_link& link, byte_span message, const ctx_event& event) override;
    void on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) override;
    void destroy_stream(const ctx_event& event) override;

    const remote_link from_;
    std::atomic<uint32_t> link_id_ = 0;
    media_ref<media_ostream> ostream_;  ///< null between accepting the link and making the stream

    bool reporting_ = false;
    std::string unreported_change_;
};

}  // namespace jme::p2p_media

// One media stream between two peers, at either end: its link on the control link's tunnel and, while a relay is being
// bypassed, its mirror.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jmedia/video_rates.h"
#include "p2p_media/p2p_channel.h"

namespace jme::p2p_media {

/// Owned by the `state` slot of its stream, and used under its channel's event lock.
class stream_link_data : public link_user, public std::enable_shared_from_this<stream_link_data> {
public:
    explicit stream_link_data(std::shared_ptr<p2p_channel> owner) : owner_(std::move(owner)), steer_(owner_->rates()) {}

    p2p_channel& owner() const { return *owner_; }
    bool uses(const channel_link& link) const { return &link == link_.get() || &link == mirror_.get(); }

    /// The id by which the peer knows the stream.
    std::optional<uint32_t> peer_link_id() const;

    /// Ends both links, and leaves the stream alone.
    void close(const ctx_event& event);

    /// Takes the peer's "mbw" and puts the rate that follows from it in its "kbps". False when there is nothing new.
    bool on_peer_rate(media_params& params);

    /// Takes a control to the stream's neighbours in the graph.
    virtual void pass_on(std::string_view control, media_params* params, const ctx_event& event) = 0;

    virtual void on_format(media_params&, const ctx_event&) {}
    virtual void on_consumers(const consumer_report&, const ctx_event&) {}

    const p2p::log_target& log() const { return owner_->traits().stream_log; }
    std::string describe() const { return owner_->describe(); }

protected:
    /// Empties `link_` or `mirror_`, and ends the link that it held.
    void drop(std::shared_ptr<channel_link>& slot, const ctx_event& event);
    virtual void on_dropped(const ctx_event&) {}

    /// The peer has ended a link. A stream outlasts its mirror, but not its `link_`.
    void on_released(const channel_link& link, const ctx_event& event);
    virtual void destroy_stream(const ctx_event& event) = 0;

    bool is_mirrored() const { return mirror_ && mirror_->connected(); }

    /// The lower of the link's rate and the peer's, within the channel's limits. Nothing when it is the last one again.
    std::optional<int32_t> next_rate();

    /// The channel's initial rate, within its limits, until a rate has been given: the link's share may take seconds
    /// to come, and a source that kept its own rate until then could exceed the ceiling.
    std::optional<int32_t> start_rate();

    std::shared_ptr<channel_link> link_, mirror_;
    int32_t link_kbps_ = 0;  ///< 0 is no limit
    int32_t peer_kbps_ = 0;

private:
    const std::shared_ptr<p2p_channel> owner_;
    video_rate_steer steer_;
};

}  // namespace jme::p2p_media

// What the sending and the receiving class share: the control link, with which a channel begins and ends, and the media
// events that pass over it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jmedia/plugin.h"
#include "p2p_media/channel_link.h"
#include "p2p_media/messages.h"
#include "p2p_media/p2p_plugin.h"

namespace jme::p2p_media {

class stream_link_data;

/// For local callers only; see `send_channel`.
inline constexpr std::string_view status_control = "p2pex.get_status";

/// A control link that a peer has opened. The channel that is made for it finds its token under `key`.
struct offered_link {
    static constexpr std::string_view key = "link.pointer";

    p2p::link_ptr link;
};

/// Everything runs under the channel's event lock, except where it says otherwise.
class p2p_channel : public media_channel_handler, public link_user {
public:
    explicit p2p_channel(const media_channel_origin& origin);

    const p2p_plugin& factory_data() const { return plugin<p2p_plugin>(); }
    const scheme& traits() const { return factory_data().traits(); }
    const video_rates& rates() const { return rates_; }
    bool peer_paused() const { return peer_paused_; }

    /// For any thread. Null until there is a link.
    p2p::link_ptr control_link() const { return control_->handle(); }

    /// Answers the peer that the channel was made for. A failure destroys the channel. 0 or -1.
    int accept_control_link(const ctx_event& event);

    /// Tells the peer's channel, about `stream` when there is one. 0; -1 when the text cannot be built or the control
    /// link has ended; -2 when it is not taken.
    int send_media_event(const stream_link_data* stream, std::string_view type, std::string_view sub,
                         const media_params* params, const ctx_event& event);

    /// Keeps the channel's figures of what went over mirrors.
    void count_sample(bool over_mirror, size_t size);

    virtual const p2p::log_target& log() const = 0;
    std::string describe() const { return channel().describe(); }

protected:
    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;

    /// The peer has accepted the control link that this end opened.
    virtual void on_connected(const ctx_event&) {}

    /// Takes a peer's control that names no stream to the neighbours of all video streams.
    virtual void pass_on(std::string_view control, media_params& params, const ctx_event& event) = 0;

    /// Whether a source is being held back for a link's backlog.
    virtual bool overloaded() const { return false; }

private:
    int dial(const ctx_event& event);

    void on_link_data(channel_link& link, byte_span message, const ctx_event& event) override;
    void on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) override;
    int on_media_event(byte_span message, const ctx_event& event);
    void on_peer_ctrl(media_event& control, stream_link_data* target, const ctx_event& event);
    std::shared_ptr<stream_link_data> find_stream(uint32_t link_id) const;

    const std::shared_ptr<channel_link> control_;
    const video_rates rates_;
    bool peer_paused_ = false;
};

}  // namespace jme::p2p_media

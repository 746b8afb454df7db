// The factory behind "rtdp:" and "jutp:": one node, the worker that drives it, and the answers to peers' link requests.
// docs/peer-to-peer.md describes what the channels exchange.
#pragma once

#include "jmedia/plugin.h"
#include "jtunnel/link.h"
#include "p2p_media/scheme.h"
#include "p2p_media/settings.h"

namespace jme::p2p_media {

enum link_request_result {
    request_accepted = 0,
    request_invalid = -1,
    request_without_type = -2,
    request_no_channel = -3,
    request_accept_failed = -4,
    request_invalid_stream = -5,
    request_stream_accept_failed = -7,
    request_not_served = -8,  ///< of an unknown type, or its output stream could not be made
};

/// Nothing in it changes after "create", so any thread may read it.
class p2p_plugin : public media_plugin {
public:
    p2p_plugin(media_factory& factory, const scheme& traits) : media_plugin(factory), traits_(traits) {}

    const scheme& traits() const { return traits_; }
    const video_rates& rates() const { return rates_; }
    const p2p::node_ptr& node() const { return node_; }
    bool scrambles() const { return scrambles_; }

private:
    int on_create(const media_params& params) override;
    void on_destroy() override;
    bool on_register();

    link_request_result link_on_create(const p2p::link_ptr& link, byte_span request);
    link_request_result open_channel(const p2p::link_ptr& link, const media_params& request);
    link_request_result open_stream(const p2p::link_ptr& link, const media_params& request);
    link_request_result keep_connection(const p2p::link_ptr& link) const;
    link_request_result refuse(link_request_result result, const std::string& reason) const;

    const scheme& traits_;
    video_rates rates_;
    bool scrambles_ = false;
    p2p::node_ptr node_;
    media_ref<media_channel_class> send_class_, recv_class_;
};

/// For `media_plugin::entry`.
template <const scheme& Traits>
struct plugin_for final : p2p_plugin {
    explicit plugin_for(media_factory& factory) : p2p_plugin(factory, Traits) {}
};

}  // namespace jme::p2p_media

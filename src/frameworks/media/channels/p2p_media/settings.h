// What the plug-in reads from the module's parameters and from a channel's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jmedia/params.h"
#include "jmedia/video_rates.h"
#include "p2p_media/scheme.h"

namespace jme::p2p_media {

video_rates read_factory_rates(const scheme& traits, const media_params& params);
video_rates read_channel_rates(const media_params& params, const video_rates& defaults);

/// The node's settings without its callbacks. Nothing for a port or an address that cannot be used.
std::optional<p2p::node_create_param> read_node_settings(const scheme& traits, const media_params& params);

struct peer_address {
    std::string host;
    uint16_t port = 0;

    bool operator==(const peer_address&) const = default;
};

/// Nothing for a URL without a host, or with a port out of range.
std::optional<peer_address> read_peer_address(const scheme& traits, std::string_view url);

}  // namespace jme::p2p_media

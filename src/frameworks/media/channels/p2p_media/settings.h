// What the plug-in reads from the module's parameters and from a channel's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jmedia/params.h"
#include "p2p_media/scheme.h"

namespace jme::p2p_media {

/// What may be asked of a video encoder.
struct video_rates {
    int32_t min_kbps = 0;
    int32_t max_kbps = 0;
    int32_t init_kbps = 0;

    /// Not `std::clamp`: a channel's own limits may be the wrong way round, and then the maximum holds.
    int32_t limit(int32_t kbps) const { return std::min(std::max(kbps, min_kbps), max_kbps); }

    bool operator==(const video_rates&) const = default;
};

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

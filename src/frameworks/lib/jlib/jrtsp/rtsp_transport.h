// The Transport header of SETUP and of its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace jme {

/// Two ports or two channel numbers.
struct rtp_pair {
    uint16_t rtp = 0;
    uint16_t rtcp = 0;

    bool operator==(const rtp_pair&) const = default;
};

struct rtsp_transport {
    std::optional<rtp_pair> client_port;
    std::optional<rtp_pair> server_port;
    std::optional<rtp_pair> interleaved;
    uint32_t ssrc = 0;
    bool tcp = false;
};

/// Reads the offers of a header, in their order, and keeps those that we can serve: RTP over UDP or TCP to one
/// receiver. A secure or multicast offer is passed over, and so is one with a number that is malformed or too large.
std::vector<rtsp_transport> rtsp_parse_transports(std::string_view header);
inline constexpr size_t max_transports = 8;

/// The first offer that we can serve, as a reply names one.
std::optional<rtsp_transport> rtsp_parse_transport(std::string_view header);

}  // namespace jme

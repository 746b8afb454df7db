// The Transport header of SETUP and of its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

/// Reads the first of the transports offered. Nothing for an empty header, or a number that is malformed or too large.
std::optional<rtsp_transport> rtsp_parse_transport(std::string_view header);

}  // namespace jme

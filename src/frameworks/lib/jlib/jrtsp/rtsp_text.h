// The small texts of RTSP: status lines, dates, URLs and header values. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jrtsp/rtsp.h"

namespace jme {

enum class rtsp_status {
    ok = 200,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    method_not_allowed = 405,
    unsupported_media_type = 415,
    session_not_found = 454,
    not_valid_in_state = 455,
    unsupported_transport = 461,
    internal_error = 500,
    unavailable = 503,
    option_not_supported = 551,
};

inline constexpr char rtsp_server_line[] =
    "Server: JMSS/0.1 (Build/2011.11.04; Platform/Win32; Release/Tavrelon; state/beta; )\r\n";
inline constexpr char rtsp_sdp_type[] = "application/sdp";
inline constexpr char rtsp_tunnel_type[] = "application/x-rtsp-tunnelled";

/// Whether an Accept or Content-Type field names SDP alone. Media types are compared without regard to case, and
/// their parameters are passed over.
bool rtsp_names_sdp(std::string_view field);

/// The reason phrase of a status code; empty for one that is unknown.
const char* rtsp_status_text(int code);

/// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string rtsp_date_text(int64_t seconds);

/// The URL that a "control" attribute names, given the URL of the description.
std::string rtsp_control_url(std::string_view base, std::string_view control);

/// Several lines as the value of one header field, and back to lines joined by CR LF.
std::string rtsp_fold_lines(std::string_view text);
std::string rtsp_unfold_lines(std::string_view value);

/// "Session: 12345678;timeout=60"
struct rtsp_session_field {
    std::string_view id;
    uint32_t timeout_ms = 60'000;
};

rtsp_session_field rtsp_parse_session(std::string_view value);

/// One track of "RTP-Info: url=rtsp://h/a/v;seq=1;rtptime=2,url=...". The RTP times name one moment, that at which
/// playing starts, on each track's clock.
struct rtsp_rtp_info {
    std::string_view url;
    std::optional<uint32_t> rtptime;
};

std::vector<rtsp_rtp_info> rtsp_parse_rtp_info(std::string_view value);

/// Where a client session goes, and how.
struct rtsp_target {
    std::string url;  ///< as requests name it: without credentials
    std::string host;
    uint16_t port = 554;
    bool interleaved = false;
    std::string authorization;  ///< the whole header line, or empty
};

/// Nothing for a URL that has no host, a port out of range, or a character that would break a request line.
std::optional<rtsp_target> rtsp_parse_target(const rtsp_session_desc& desc);

}  // namespace jme

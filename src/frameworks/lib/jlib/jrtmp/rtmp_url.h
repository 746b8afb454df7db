// RTMP addresses, as a client splits them and a server puts them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jme {

/// For a client of "rtmp://host/live/cam1". A server knows only `app` ("live") and `stream`, from its peer's commands.
struct rtmp_url_info {
    std::string url;     ///< as given; on a server "/live/cam1"
    std::string tc_url;  ///< "rtmp://host/live/"
    std::string app;     ///< "/live/"
    std::string stream;  ///< "cam1"
    std::string host;
    uint16_t port = 0;  ///< 1935 unless the URL gives another
};

/// Nothing, with the reason logged, for a URL without a stream name or with an impossible port.
std::optional<rtmp_url_info> rtmp_parse_url(std::string_view url);

/// "/app/stream"; nothing when that is unreasonably long.
std::optional<std::string> rtmp_full_url(std::string_view app, std::string_view stream);

}  // namespace jme

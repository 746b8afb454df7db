// How the file plug-ins read "src".
#pragma once

#include <string>
#include <string_view>

#include "jcore/text/string_ex.h"

namespace jme {

/// The path of a file URL in its usual forms, the scheme in any case: "file:/p", "file:///p" and
/// "file://localhost/p" give "/p", "file:a" gives "a". Any other host is taken as the start of the path, as in
/// "file://a.mp4" or "file://C:/a.mp4", and "file://" gives nothing. There is no query and no percent-decoding. Text
/// that is no file URL is the path itself.
inline std::string file_url_path(std::string_view src) {
    constexpr std::string_view scheme = "file:", no_host = "//", local_host = "//localhost/";
    if (!starts_with_nocase(src, scheme)) return std::string(src);
    std::string_view rest = src.substr(scheme.size());
    if (starts_with_nocase(rest, local_host)) return std::string(rest.substr(local_host.size() - 1));
    if (rest.starts_with(no_host)) rest.remove_prefix(no_host.size());
    return std::string(rest);
}

}  // namespace jme

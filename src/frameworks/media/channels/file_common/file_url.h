// How the file plug-ins read "src".
#pragma once

#include <string>
#include <string_view>

#include "jcore/text/string_ex.h"

namespace jme {

/// What follows "file://", taken literally: there is no host, no query and no percent-decoding.
inline std::string file_url_path(std::string_view src) {
    constexpr std::string_view prefix = "file://";
    return std::string(starts_with_nocase(src, prefix) ? src.substr(prefix.size()) : src);
}

}  // namespace jme

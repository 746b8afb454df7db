// What the packager and the control agree on: names, and chunks as text.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/text/basex.h"
#include "jcore/text/string_ex.h"

namespace jme {

/// The two files that an update replaces: the plug-in for other browsers, and the control.
inline constexpr char default_xpcom_file[] = "npjme.dll";
inline constexpr char default_activex_file[] = "jme_ie.ocx";

/// Versions and file names come from the page and end up in paths.
inline bool is_plain_name(std::string_view name) {
    const auto allowed = [](char c) { return is_alphanumeric(c) || c == '.' || c == '-' || c == '_'; };
    return !name.empty() && !name.starts_with('.') && std::ranges::all_of(name, allowed);
}

struct chunk_encoding {
    std::string_view name;
    std::optional<basex_flag> alphabet;  ///< none for hexadecimal digits

    std::string prefix() const { return "data:application/octet-stream;" + std::string(name) + ','; }
};

/// The first is the packager's default.
inline constexpr chunk_encoding chunk_encodings[] = {
    {"base64", basex_base64}, {"jorvex64", basex_jorvex64}, {"hex", std::nullopt}};

}  // namespace jme

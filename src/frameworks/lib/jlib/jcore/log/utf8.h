// Reading UTF-8, for the log, which escapes what is not, and for the text helpers above it, which log.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

namespace jme {

inline constexpr char32_t replacement_character = 0xfffd;

constexpr bool is_high_surrogate(char32_t c) {
    return c >= 0xd800 && c < 0xdc00;
}
constexpr bool is_low_surrogate(char32_t c) {
    return c >= 0xdc00 && c < 0xe000;
}

/// The character at the start of `text`, and how many bytes it takes; U+FFFD and 0 bytes when it is malformed:
/// overlong, a surrogate, beyond U+10FFFF or cut short.
constexpr std::pair<char32_t, size_t> peek_utf8(std::string_view text) {
    if (text.empty()) return {replacement_character, 0};
    const auto lead = static_cast<uint8_t>(text[0]);
    if (lead < 0x80) return {lead, 1};

    const auto following = static_cast<size_t>(std::countl_one(lead) - 1);
    if (following < 1 || following > 3 || following >= text.size()) return {replacement_character, 0};
    char32_t value = lead & (0x3f >> following);
    for (const char c : text.substr(1, following)) {
        if ((c & 0xc0) != 0x80) return {replacement_character, 0};
        value = value << 6 | (c & 0x3f);
    }
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (value < least[following] || value > 0x10ffff || is_high_surrogate(value) || is_low_surrogate(value)) {
        return {replacement_character, 0};
    }
    return {value, following + 1};
}

/// The length in bytes of the well-formed UTF-8 character that `text` begins with; 0 when it begins with none.
constexpr size_t utf8_length(std::string_view text) {
    return peek_utf8(text).second;
}

}  // namespace jme

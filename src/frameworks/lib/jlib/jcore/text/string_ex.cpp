#include "jcore/text/string_ex.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <utility>

#include "jcore/log/printf_ex.h"

namespace jme {
namespace {

/// Takes one character off `text`. A malformed one costs a single byte, so it cannot swallow a quote behind it.
char32_t take_utf8(std::string_view& text) {
    const auto [value, length] = peek_utf8(text);
    text.remove_prefix(std::max<size_t>(length, 1));
    return value;
}

}  // namespace

bool equals_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, to_lower, to_lower);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return equals_nocase(text.substr(0, prefix.size()), prefix);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim(std::string_view text, std::string_view characters) {
    return trim_right(trim_left(text, characters), characters);
}

std::string_view trim_left(std::string_view text, std::string_view characters) {
    return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view trim_right(std::string_view text, std::string_view characters) {
    return text.substr(0, text.find_last_not_of(characters) + 1);
}

std::string_view take_until(std::string_view& rest, std::string_view separators) {
    const std::string_view taken = rest.substr(0, rest.find_first_of(separators));
    rest.remove_prefix(std::min(taken.size() + 1, rest.size()));
    return taken;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        if (const std::string_view piece = take_until(text, separators); !piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

std::string format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    std::string text = format_arguments(pattern, arguments);
    va_end(arguments);
    return text;
}

void append_utf8(std::string& out, char32_t code_point) {
    const int following = (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
    constexpr uint8_t lead[] = {0x00, 0xc0, 0xe0, 0xf0};
    out += static_cast<char>(lead[following] | code_point >> 6 * following);
    for (int i = following; i-- > 0;) out += static_cast<char>(0x80 | (code_point >> 6 * i & 0x3f));
}

std::u16string unicode_str_create(std::string_view text) {
    std::u16string out;
    while (!text.empty()) {
        const char32_t c = take_utf8(text);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xd800 | (c - 0x10000) >> 10);
            out += static_cast<char16_t>(0xdc00 | (c & 0x3ff));
        }
    }
    return out;
}

std::string ansi_str_create(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            c = join_surrogates(c, text[++i]);
        }
        append_utf8(out, is_high_surrogate(c) || is_low_surrogate(c) ? replacement_character : c);
    }
    return out;
}

}  // namespace jme

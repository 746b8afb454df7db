// Small text tools. Letter case and blanks are those of ASCII, whatever the locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jcore/log/utf8.h"
#include "platforms/api/compiler.h"

namespace jme {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool is_letter(char c) {
    return to_lower(c) >= 'a' && to_lower(c) <= 'z';
}
constexpr bool is_alphanumeric(char c) {
    return is_letter(c) || is_digit(c);
}

bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool ends_with_nocase(std::string_view text, std::string_view suffix);

inline constexpr std::string_view blanks = " \t";

std::string_view trim(std::string_view text, std::string_view characters = blanks);
std::string_view trim_left(std::string_view text, std::string_view characters = blanks);
std::string_view trim_right(std::string_view text, std::string_view characters = blanks);

/// Takes the text before the first of `separators` off `rest`, and that separator too; all of it when there is none.
std::string_view take_until(std::string_view& rest, std::string_view separators);

/// The pieces between `separators`, without the empty ones.
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

/// `snprintf` into a string of the size it needs.
JME_PRINTF_FORMAT(1, 2) std::string format(const char* pattern, ...);

constexpr char32_t join_surrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high & 0x3ff) << 10 | (low & 0x3ff));
}

/// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

/// From the system's own UTF-8 to UTF-16 and back. What is not valid becomes U+FFFD.
std::u16string unicode_str_create(std::string_view text);
std::string ansi_str_create(std::u16string_view text);

}  // namespace jme

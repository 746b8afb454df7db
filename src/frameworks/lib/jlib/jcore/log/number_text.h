// The one grammar of integers in settings, parameters and JSON. It lives here because the logger needs it first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jme {

/// 0 to 15, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct number_text {
    int64_t value = 0;  ///< of the digits read, wrapping
    bool hexadecimal = false;
    std::string_view invalid;  ///< the text from the first character that does not belong; empty when all do

    /// What the log says about an invalid text.
    std::string complaint() const {
        return std::string("convert ") + (hexadecimal ? "hex" : "dec") +
               " string to number meet invalid number string[" + std::string(invalid.substr(0, 32)) + "].";
    }
};

/// One of `signs` or none, then "0x" and hexadecimal digits, or decimal digits up to a '.' or the end.
constexpr number_text read_number_text(std::string_view text, std::string_view signs) {
    const bool has_sign = !text.empty() && signs.find(text[0]) != signs.npos;
    const bool negative = has_sign && text[0] == '-';
    text.remove_prefix(has_sign);

    number_text number;
    number.hexadecimal = text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"));
    text.remove_prefix(number.hexadecimal ? 2 : 0);

    const unsigned base = number.hexadecimal ? 16 : 10;
    uint64_t value = 0;
    for (; !text.empty() && static_cast<unsigned>(hex_digit_value(text[0])) < base; text.remove_prefix(1)) {
        value = value * base + static_cast<unsigned>(hex_digit_value(text[0]));
    }
    number.value = static_cast<int64_t>(negative ? 0 - value : value);
    if (number.hexadecimal || !text.starts_with('.')) number.invalid = text;
    return number;
}

}  // namespace jme

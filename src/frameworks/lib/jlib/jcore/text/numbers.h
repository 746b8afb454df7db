// Numbers and bytes to and from text. The lenient readers serve pages and settings; `parse_unsigned` serves protocols.
#pragma once

#include <bit>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/log/number_text.h"

namespace jme {

/// An optional sign, then "0x" and hexadecimal digits, or decimal digits up to a '.' or the end. The value wraps; no
/// digits at all are 0. Any other character is logged and gives nothing.
std::optional<int64_t> str_to_int64(std::string_view text);

/// As `str_to_int64`, with a fraction and an exponent: "1.5e3" and "1e3" are numbers.
std::optional<double> str_to_double(std::string_view text);

/// Four numbers joined by dots, each cut to its low byte. 127.0.0.1 is 0x7f000001.
std::optional<uint32_t> str_to_ipv4(std::string_view text);

/// Digits and nothing else, and a value that fits. Logs nothing.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
    T value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, base);
    return error == std::errc() && end == last ? std::optional(value) : std::nullopt;
}

/// As "%f" prints in the C locale.
std::string fixed_text(double value, int decimals = 6);

/// Reads pairs of hexadecimal digits, ignoring a lone last one, and adds a NUL when there is room. Returns the number
/// of bytes, or -1 for another character or a buffer that is too small.
int pack_hex2bin(std::span<uint8_t> buffer, std::string_view text);

/// Two lower-case digits for each byte.
std::string pack_bin2hex(byte_span data);

/// The index of the highest set bit; 0 for 0.
constexpr int bit_log2(uint32_t value) {
    return static_cast<int>(std::bit_width(value | 1)) - 1;
}

}  // namespace jme

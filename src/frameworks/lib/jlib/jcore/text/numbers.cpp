#include "jcore/text/numbers.h"

#include <cmath>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

std::string_view take_digits(std::string_view& text) {
    const std::string_view digits = text.substr(0, text.find_first_not_of("0123456789"));
    text.remove_prefix(digits.size());
    return digits;
}

/// Takes one of `characters` off the front and returns it, or 0.
char take_one_of(std::string_view& text, std::string_view characters) {
    if (text.empty() || characters.find(text[0]) == characters.npos) return 0;
    const char taken = text[0];
    text.remove_prefix(1);
    return taken;
}

}  // namespace

std::optional<int64_t> str_to_int64(std::string_view text) {
    const number_text number = read_number_text(text, "+-");
    if (number.invalid.empty()) return number.value;
    JME_ERR("%s", number.complaint().c_str());
    return std::nullopt;
}

std::optional<double> str_to_double(std::string_view text) {
    const bool hexadecimal = read_number_text(text, "+-").hexadecimal;
    const double sign = take_one_of(text, "+-") == '-' ? -1 : 1;
    if (hexadecimal) {
        const auto bits = str_to_int64(text);
        return bits ? std::optional(sign * static_cast<double>(static_cast<uint64_t>(*bits))) : std::nullopt;
    }

    const std::string_view unsigned_text = text;
    const std::string_view whole = take_digits(text);
    bool is_large = !trim_left(whole, "0").empty();
    bool has_digits = !whole.empty();
    if (take_one_of(text, ".")) has_digits = !take_digits(text).empty() || has_digits;
    if (has_digits && take_one_of(text, "eE")) {
        is_large = take_one_of(text, "+-") != '-';
        take_digits(text);
    }
    if (!text.empty()) {
        JME_ERR("%s", number_text{.invalid = text}.complaint().c_str());
        return std::nullopt;
    }

    // A text without digits leaves the value 0.
    double value = 0;
    const auto result = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    return sign * (result.ec == std::errc::result_out_of_range && is_large ? HUGE_VAL : value);
}

std::optional<uint32_t> str_to_ipv4(std::string_view text) {
    uint32_t ip = 0;
    bool more = false;
    for (int index = 0; index < 4; ++index) {
        more = text.find('.') != text.npos;
        const std::string_view part = take_until(text, ".");
        const auto value = str_to_int64(part);
        if (!value) {
            JME_ERR("convert str to ip meet invalid number string[%.*s].", JME_SV(part.substr(0, 32)));
            return std::nullopt;
        }
        if (index < 3 && !more) {
            JME_ERR("invalid ip string, too few part.");
            return std::nullopt;
        }
        ip = ip << 8 | static_cast<uint8_t>(*value);
    }
    // A dot after the fourth part begins a fifth, even an empty one.
    if (text.empty() && !more) return ip;
    JME_ERR("invalid ip string, too many part[%.*s].", JME_SV(text.substr(0, 32)));
    return std::nullopt;
}

std::string fixed_text(double value, int decimals) {
    constexpr int longest_whole_part = 311;
    std::string text(static_cast<size_t>(longest_whole_part + std::max(decimals, 6)), '\0');
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
    text.resize(static_cast<size_t>(result.ptr - text.data()));
    return text;
}

int pack_hex2bin(std::span<uint8_t> buffer, std::string_view text) {
    const size_t size = text.size() / 2;
    if (size > buffer.size()) return -1;
    for (size_t i = 0; i < size; ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        buffer[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (size < buffer.size()) buffer[size] = 0;
    return static_cast<int>(size);
}

std::string pack_bin2hex(byte_span data) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * data.size());
    for (const uint8_t byte : data) text += {digits[byte >> 4], digits[byte & 0xf]};
    return text;
}

}  // namespace jme

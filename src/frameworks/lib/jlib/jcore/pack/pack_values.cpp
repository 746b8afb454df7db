#include "jcore/pack/pack_values.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record.h"
#include "jcore/pack/text_output.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/clock.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

static_assert(sizeof(pack_date) == 8);

constexpr int decimal = 10;
constexpr int hexadecimal = 16;

template <std::integral T>
int write_integer(char* out, T value, int base) {
    if (!out) return -1;
    const bool negative = std::cmp_less(value, 0);
    const auto bits = static_cast<uint64_t>(value);
    char digits[integer_text_size];
    char* digits_end = std::to_chars(digits, std::end(digits), negative ? 0 - bits : bits, base).ptr;

    char* end = out;
    if (negative) *end++ = '-';
    if (base == hexadecimal) end = std::copy_n("0x", 2, end);
    end = std::copy(digits, digits_end, end);
    *end = 0;
    return static_cast<int>(end - out);
}

template <std::integral T>
void write_integer(pack::text_output& out, const uint8_t* value, int base) {
    char text[integer_text_size];
    out << std::string_view(text, static_cast<size_t>(write_integer(text, +pack::load<T>(value), base)));
}

void write_float(pack::text_output& out, double value) {
    constexpr int decimals = 6;
    char text[std::numeric_limits<double>::max_exponent10 + sizeof "-1." + decimals];
    out << std::string_view(text, std::to_chars(text, std::end(text), value, std::chars_format::fixed, decimals).ptr);
}

void write_date(pack::text_output& out, const pack_date& date) {
    out << uint32_t{date.year} << '-' << uint32_t{date.month} << '-' << uint32_t{date.day} << ' ' << uint32_t{date.hour}
        << ':' << uint32_t{date.minute} << ':' << uint32_t{date.second};
}

void write_ip(pack::text_output& out, const uint8_t* ip) {
    out << uint32_t{ip[0]} << '.' << uint32_t{ip[1]} << '.' << uint32_t{ip[2]} << '.' << uint32_t{ip[3]};
}

/// From the year down to the second, each cut to the width of its field.
pack_date date_of(const std::array<int64_t, 6>& parts) {
    const auto byte = [&](size_t index) { return static_cast<uint8_t>(parts[index]); };
    return {static_cast<uint16_t>(parts[0]), byte(1), byte(2), byte(3), byte(4), byte(5)};
}

}  // namespace

void pack::write_scalar(text_output& out, pack_type type, const uint8_t* value) {
    switch (type) {
        case pack_type::uint8: return write_integer<uint8_t>(out, value, decimal);
        case pack_type::int8: return write_integer<int8_t>(out, value, decimal);
        case pack_type::uint16: return write_integer<uint16_t>(out, value, decimal);
        case pack_type::int16: return write_integer<int16_t>(out, value, decimal);
        case pack_type::uint32: return write_integer<uint32_t>(out, value, decimal);
        case pack_type::int32: return write_integer<int32_t>(out, value, decimal);
        case pack_type::uint64: return write_integer<uint64_t>(out, value, hexadecimal);
        case pack_type::int64: return write_integer<int64_t>(out, value, hexadecimal);
        case pack_type::float32: return write_float(out, load<float>(value));
        case pack_type::float64: return write_float(out, load<double>(value));
        case pack_type::date: return write_date(out, load<pack_date>(value));
        case pack_type::ip: return write_ip(out, value);
        case pack_type::structure:
        case pack_type::bytes:
        case pack_type::lenstr: return;  // each form has its own way with these
    }
}

int uint32_to_str(char* out, uint32_t value) {
    return write_integer(out, value, decimal);
}
int int32_to_str(char* out, int32_t value) {
    return write_integer(out, value, decimal);
}
int uint64_to_str(char* out, uint64_t value) {
    return write_integer(out, value, decimal);
}
int int64_to_str(char* out, int64_t value) {
    return write_integer(out, value, decimal);
}
int uint32_to_hex(char* out, uint32_t value) {
    return write_integer(out, value, hexadecimal);
}
int int32_to_hex(char* out, int32_t value) {
    return write_integer(out, value, hexadecimal);
}
int uint64_to_hex(char* out, uint64_t value) {
    return write_integer(out, value, hexadecimal);
}
int int64_to_hex(char* out, int64_t value) {
    return write_integer(out, value, hexadecimal);
}

std::optional<pack_date> str_to_date(std::string_view text) {
    constexpr std::string_view separators = " -:T";
    std::array<int64_t, 6> parts{};
    std::string_view rest = text;
    for (int64_t& part : parts) {
        const std::string_view from_part = rest;
        const auto value = str_to_int64(take_until(rest, separators));
        if (!value) {
            JME_ERR("convert str to date meet invalid number string[%.*s].", JME_SV(from_part));
            return std::nullopt;
        }
        if (&part != &parts.back() && from_part.find_first_of(separators) == from_part.npos) {
            JME_ERR("invalid date[%.*s] string, too few part.", JME_SV(text));
            return std::nullopt;
        }
        part = *value;
    }
    if (rest.empty()) return date_of(parts);
    JME_ERR("invalid date string, too many part[%.*s].", JME_SV(rest));
    return std::nullopt;
}

pack_date pack_date_now() {
    const std::tm now = os::local_calendar(wall_clock_ms() / 1000).value_or(std::tm{});
    return date_of({now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec});
}

int pack_date_compare(const pack_date& a, const pack_date& b) {
    if (a.year != b.year) return a.year > b.year ? 1 : -1;
    for (const auto field : {&pack_date::month, &pack_date::day, &pack_date::hour, &pack_date::minute,
                             &pack_date::second, &pack_date::reserved}) {
        if (a.*field != b.*field) return static_cast<int8_t>(a.*field - b.*field);
    }
    return 0;
}

}  // namespace jme

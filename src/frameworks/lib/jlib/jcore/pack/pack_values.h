// The texts of a packet's numbers and dates. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jme {

/// As it lies in a record. No field is held to its range.
struct pack_date {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint8_t reserved = 0;
};

/// Room for the text of any integer and its NUL.
inline constexpr size_t integer_text_size = 21;

/// These write the text and a NUL and return the text's length, or -1 for null. Hexadecimal is "0x1f" and "-0x1f".
int uint32_to_str(char* out, uint32_t value);
int int32_to_str(char* out, int32_t value);
int uint64_to_str(char* out, uint64_t value);
int int64_to_str(char* out, int64_t value);
int uint32_to_hex(char* out, uint32_t value);
int int32_to_hex(char* out, int32_t value);
int uint64_to_hex(char* out, uint64_t value);
int int64_to_hex(char* out, int64_t value);

/// Six numbers, each followed by one of ' ', '-', ':' and 'T', which the last may go without.
std::optional<pack_date> str_to_date(std::string_view text);

/// The local date and time.
pack_date pack_date_now();

/// Negative, 0 or positive: 1 or -1 when the years differ, else the difference of the first fields that do.
int pack_date_compare(const pack_date& a, const pack_date& b);

}  // namespace jme

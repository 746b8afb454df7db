#include "jcore/container/hash_ex.h"

#include <algorithm>

namespace jme {
namespace {

constexpr uint8_t case_bit = 0x20;

uint32_t text_hash(std::string_view text, uint8_t mask) {
    uint32_t hash = 0;
    for (uint32_t position = 0; const char c : text) {
        hash = hash * 16 + (static_cast<uint8_t>(c) & mask);
        const uint32_t top = hash & 0xf0000000;
        hash = (hash ^ top ^ top >> 24) + 31 * ++position;
    }
    return hash;
}

}  // namespace

uint32_t hash_ex_len_str_value(std::string_view text) {
    return text_hash(text, 0xff);
}

uint32_t hash_ex_len_str_nocase_value(std::string_view text) {
    return text_hash(text, 0xff ^ case_bit);
}

bool hash_ex_nocase_keys::equal(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c | case_bit : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace jme

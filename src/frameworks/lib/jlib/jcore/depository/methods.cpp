/*
 * Widens both operands to 64 bits, combines them and writes the result back in little-endian
 * order, of which the caller sees the low `size` bytes.
 */
#include "jcore/depository/methods.h"

#include <bit>

#include "jcore/depository/depository.h"
#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

std::optional<int64_t> read_integer(byte_span bytes) {
    if (bytes.empty()) return 0;
    if (bytes.size() > sizeof(int64_t) || !std::has_single_bit(bytes.size())) {
        JME_ERR("dps__calc_data() failed with invalid size(%zu) int.", bytes.size());
        return std::nullopt;
    }
    const size_t unused_bits = 8 * (sizeof(int64_t) - bytes.size());
    // Moves the value's sign bit to the top and back, which extends the sign: the single byte 0xff
    // is shifted by 56 bits and becomes -1.
    return static_cast<int64_t>(byte_reader(bytes).little_endian(bytes.size()) << unused_bits) >> unused_bits;
}

int64_t combine(uint32_t method, int64_t old, int64_t given) {
    if (method == dps_max) return std::max(old, given);
    if (method == dps_min) return std::min(old, given);
    // Unsigned addition wraps on overflow, where signed addition would be undefined.
    return static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(given));
}

}  // namespace

std::optional<calculation> calc_data(uint32_t method, byte_span old, byte_span given) {
    if (method != dps_add && method != dps_max && method != dps_min) {
        JME_ERR("dps__calc_data(method[%u]) failed with unknown method.", method);
        return std::nullopt;
    }
    const auto before = read_integer(old);
    const auto operand = read_integer(given);
    if (!before || !operand) return std::nullopt;

    const int64_t after = combine(method, *before, *operand);
    // `changed` compares the numbers, not the lengths: `dps_max` of a one-byte 5 and an eight-byte
    // 3 gives 5 in eight bytes, unchanged.
    calculation result{.size = static_cast<uint32_t>(std::max(old.size(), given.size())), .changed = after != *before};
    span_writer(result.buffer).le64(static_cast<uint64_t>(after));
    return result;
}

}  // namespace jme::dps

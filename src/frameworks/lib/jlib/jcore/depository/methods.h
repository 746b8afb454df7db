// The methods of `dps_set` that compute a value from the stored one and the given one.
#pragma once

#include <array>
#include <optional>

#include "jcore/container/bytes.h"

namespace jme::dps {

/// Numbers from here on are no methods at all; of those below, most are merely unknown.
inline constexpr uint32_t method_slots = 74;

struct calculation {
    std::array<uint8_t, sizeof(int64_t)> buffer{};
    uint32_t size = 0;
    bool changed = false;

    byte_span value() const { return byte_span(buffer).first(size); }
};

/// An empty operand is 0, and the result is as long as the longer one. Nothing for an unknown method, or for an operand
/// that has not the length of an integer.
std::optional<calculation> calc_data(uint32_t method, byte_span old, byte_span given);

}  // namespace jme::dps

// The decoder's arithmetic. A number "in Qn" is a real number times 2^n; spectral coefficients are in Q5.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace jme::aac {

/// 2^(k/4) in Q30: every gain in the format moves in quarter octaves.
inline constexpr std::array<int32_t, 4> quarter_octaves = {1073741824, 1276901417, 1518500250, 1805811301};

inline constexpr int32_t sqrt_half_q31 = 1518500250;

/// The upper half of the 64-bit product.
constexpr int32_t mulhi(int32_t a, int32_t b) {
    return static_cast<int32_t>(int64_t{a} * b >> 32);
}

constexpr uint32_t magnitude(int32_t value) {
    return value < 0 ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

/// The nearest value that fits in `bits` signed bits.
constexpr int32_t saturate(int64_t value, int bits) {
    const int64_t limit = int64_t{1} << (bits - 1);
    return static_cast<int32_t>(std::clamp(value, -limit, limit - 1));
}

}  // namespace jme::aac

// The tables that are computed, in floating point and once for the process. Decoding itself uses integers only.
#pragma once

#include <array>
#include <cstdint>

#include "jaacd/huffman.h"
#include "jaacd/standard_tables.h"

namespace jme::aac {

/// A clockwise turn by one angle in Q30, laid out for a complex product in three multiplications.
struct rotor {
    int32_t sin;
    int32_t cos_plus_sin;
    int32_t cos_minus_sin;
};

/// The turns by 2φ, φ and 3φ of one radix-4 butterfly, in the order that bit reversal leaves its inputs in.
using butterfly_twiddles = std::array<rotor, 3>;

/// What the transform of `N` coefficients needs.
template <unsigned N>
struct transform_tables {
    static constexpr unsigned points = N / 2;
    /// The size of the FFTs that the first stage makes; radix-4 stages do the rest.
    static constexpr unsigned first_span = N == long_window ? 8 : 4;

    std::array<rotor, points> pre_rotation;
    std::array<uint16_t, points> bit_reversed;
    std::array<butterfly_twiddles, (points - first_span) / 3> twiddles;  ///< stage after stage
    std::array<rotor, points / 2 + 1> post_rotation;
};

/// The rising half of a window in Q31. Unsigned, so that the flat top of a transition is exactly 1.
template <unsigned N>
using slope = std::array<uint32_t, N>;

struct window_slopes {
    slope<long_window> long_slope;
    slope<short_window> short_slope;
    slope<long_window> transition;  ///< the short slope between zeros and ones: where a long block meets short ones
};

/// Magnitudes below this are dequantised by table.
inline constexpr unsigned tabled_magnitudes = 64;
inline constexpr int power_fraction_bits = 44;

struct tables {
    std::array<huffman_table, 12> codebooks;
    /// m^(4/3) * 2^(k/4) at [k][m], with `power_fraction_bits`.
    std::array<std::array<uint64_t, tabled_magnitudes>, 4> powers;
    /// The negated TNS reflection coefficients in Q31, by resolution (3 or 4 bits) and the low four bits of the code.
    std::array<std::array<int32_t, 16>, 2> reflections;
    transform_tables<long_window> long_transform;
    transform_tables<short_window> short_transform;
    std::array<window_slopes, 2> windows;  ///< sine, Kaiser-Bessel-derived

    tables();
};

}  // namespace jme::aac

namespace jme {

/// Builds the tables at the first call, on any thread. They are never changed or released.
const aac::tables& aacdec_tables_init();

}  // namespace jme

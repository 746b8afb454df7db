// The constants of ISO/IEC 14496-3 that no formula gives.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace jme::aac {

inline constexpr unsigned long_window = 1024;
inline constexpr unsigned short_window = 128;
inline constexpr unsigned short_windows = long_window / short_window;

/// How a window of one length is cut into scale-factor bands.
struct band_layout {
    std::span<const uint16_t> edges;  ///< one more than there are bands
    unsigned max_tns_bands;

    unsigned count() const { return static_cast<unsigned>(edges.size()) - 1; }
};

struct rate_layout {
    uint32_t sample_rate;
    band_layout long_bands;
    band_layout short_bands;
    unsigned max_prediction_bands;
};

/// By sampling frequency index.
extern const std::array<rate_layout, 12> rate_layouts;

struct codeword {
    uint8_t length;
    uint32_t bits;
};

/// Each lists its codewords by symbol. Numbers 1 to 11 are spectral codebooks; 0, which in a stream means "no
/// spectrum", holds the one for scale factors.
extern const std::array<std::span<const codeword>, 12> codewords;

inline constexpr unsigned scale_factor_codebook = 0;

/// A spectral symbol is `size` digits in `base`, the first value foremost. Signed books add `bias` to each value; the
/// others code magnitudes and follow the codeword with one sign bit for each that is not zero.
struct tuple_format {
    unsigned size;
    unsigned base;
    int bias;
};

inline constexpr std::array<tuple_format, 12> tuple_formats = {{
    {1, 121, 60},
    {4, 3, 1},
    {4, 3, 1},
    {4, 3, 0},
    {4, 3, 0},
    {2, 9, 4},
    {2, 9, 4},
    {2, 8, 0},
    {2, 8, 0},
    {2, 13, 0},
    {2, 13, 0},
    {2, 17, 0},
}};

}  // namespace jme::aac

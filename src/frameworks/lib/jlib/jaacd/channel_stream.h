// One channel of one block: its side information and spectrum, and the reading of both.
#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <span>

#include "jaacd/tables.h"
#include "jcore/container/bits.h"

namespace jme::aac {

/// Eight groups of fifteen short bands; no long window has as many.
inline constexpr unsigned max_bands = 120;

enum class window_sequence : uint8_t { only_long, long_start, eight_short, long_stop };

/// What a band holds. Numbers 1 to 10 are the plain spectral codebooks.
enum codebook : uint8_t {
    zero_codebook = 0,
    escape_codebook = 11,
    noise_codebook = 13,
    inverted_intensity_codebook = 14,
    intensity_codebook = 15,
};

constexpr bool has_spectrum(codebook book) {
    return book != zero_codebook && book <= escape_codebook;
}
constexpr bool is_intensity(codebook book) {
    return book >= inverted_intensity_codebook;
}

/// One scale-factor band of one window.
struct band {
    unsigned index;  ///< into the codebooks, scale factors and mid/side mask, which the windows of a group share
    unsigned first;  ///< its first coefficient
    unsigned width;
};

struct ics_info {
    window_sequence sequence = window_sequence::only_long;
    unsigned window_shape = 0;
    unsigned max_sfb = 0;
    unsigned window_groups = 1;
    std::array<uint8_t, short_windows> group_length{1};
    band_layout bands{};

    bool is_short() const { return sequence == window_sequence::eight_short; }
    unsigned coded_bands() const { return window_groups * max_sfb; }

    /// Visits the coded bands, window after window.
    void for_each_band(auto visit) const {
        for (unsigned group = 0, start = 0; group < window_groups; ++group) {
            for (unsigned window = 0; window < group_length[group]; ++window, start += short_window) {
                for (unsigned sfb = 0; sfb < max_sfb; ++sfb) visit(band_at(group, start, sfb));
            }
        }
    }

    band band_at(unsigned group, unsigned window_start, unsigned sfb) const {
        const unsigned edge = bands.edges[sfb];
        return {group * max_sfb + sfb, window_start + edge, bands.edges[sfb + 1] - edge};
    }
};

struct pulse {
    unsigned position;
    int amplitude;
};

struct tns_filter {
    static constexpr unsigned max_order = 12;

    unsigned window;
    unsigned top, bottom;  ///< bands
    unsigned order;
    bool downward;
    std::array<int32_t, max_order> reflections;  ///< negated, in Q31
};

struct channel_stream {
    ics_info info;
    std::array<codebook, max_bands> codebooks;
    /// By the band's codebook: its scale factor, noise energy or intensity position.
    std::array<int16_t, max_bands> scale_factors;
    bool has_noise, has_intensity, has_tns;

    unsigned pulse_count;
    std::array<pulse, 4> pulses;
    unsigned tns_filter_count;
    std::array<tns_filter, short_windows> tns_filters;

    /// Quantised when read and in Q5 once dequantised. Short window w starts at 128 w.
    std::array<int32_t, long_window> spectrum;
    /// The OR of every magnitude that a step has written to `spectrum`.
    uint32_t magnitudes;

    std::span<int32_t> values(const band& where) { return std::span(spectrum).subspan(where.first, where.width); }

    /// How many bits the coefficients can grow by before they overflow.
    int guard_bits() const { return std::countl_zero(magnitudes) - 1; }
};

enum class mid_side_mode : uint8_t { none, by_band, all, reserved };

/// The one or two channels of a syntax element.
struct channel_element {
    unsigned channel_count = 0;
    bool common_window = false;
    mid_side_mode mid_side = mid_side_mode::none;
    std::bitset<max_bands> ms_used;
    std::array<channel_stream, 2> channels{};

    bool is_mid_side(const band& where) const {
        return mid_side == mid_side_mode::all || (mid_side == mid_side_mode::by_band && ms_used[where.index]);
    }
};

// The readers return false for a value that would lead outside the arrays. Whether the input lasted is for the caller
// to ask the bit reader.

/// What a channel pair shares: its window and mid/side mask, if it has them.
bool read_pair_header(bit_reader& in, const rate_layout& rate, channel_element& pair);

/// Everything ahead of its spectral data. With `common_window`, the channel has its `info` already.
bool read_ics_side_info(bit_reader& in, const tables& shared, const rate_layout& rate, bool common_window,
                        channel_stream& channel);

}  // namespace jme::aac

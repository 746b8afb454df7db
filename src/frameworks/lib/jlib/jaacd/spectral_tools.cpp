/*
 * Rebuilds stereo, noise and temporal shape in a channel element's spectra, in place and in fixed
 * point. The public functions pick the bands or filters that codebooks and flags ask for and hand
 * their values to helpers. The OR of the magnitudes written is merged into the channel's own and
 * never narrowed here, so it stays an upper bound when a band shrinks. Intensity derives the right
 * side from the left, whose own noise must be in place by then.
 */
#include "jaacd/spectral_tools.h"

#include "jaacd/fixed_point.h"

namespace jme::aac {
namespace {

constexpr int lpc_fraction_bits = 20;

using lpc_coefficients = std::array<int32_t, tns_filter::max_order>;

/// Makes `right` into ±left * 2^(-position/4).
uint32_t apply_intensity(std::span<const int32_t> left, std::span<int32_t> right, int position, bool inverted) {
    // The low two bits of -position pick a Q30 gain and the rest becomes a shift, where the 2
    // makes up for what mulhi drops. Position 5 gives index 3 and shift 0: 2^(3/4), divided by
    // four in mulhi, is 2^(-5/4).
    const int32_t gain = quarter_octaves[-position & 3] * (inverted ? -1 : 1);
    const int shift = std::clamp(2 + (-position >> 2), -31, 30);

    uint32_t magnitudes = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        const int32_t product = mulhi(left[i], gain);
        // Saturating to 32 - shift bits first leaves room for the left shift, so a loud value
        // clips instead of wrapping.
        right[i] = shift > 0 ? saturate(product, 32 - shift) << shift : product >> -shift;
        magnitudes |= magnitude(right[i]);
    }
    return magnitudes;
}

void apply_mid_side(const band& where, channel_stream& left, channel_stream& right) {
    const auto mids = left.values(where);
    const auto sides = right.values(where);
    uint32_t left_magnitudes = 0;
    uint32_t right_magnitudes = 0;
    for (size_t i = 0; i < mids.size(); ++i) {
        const int32_t mid = mids[i];
        const int32_t side = sides[i];
        // Below 2^30 on both sides, sum and difference fit in 32 bits. Larger inputs are halved,
        // limited to 31 bits and doubled, which costs the lowest bit.
        if ((magnitude(mid) | magnitude(side)) >> 30 == 0) [[likely]] {
            mids[i] = mid + side;
            sides[i] = mid - side;
        } else {
            mids[i] = 2 * saturate((mid >> 1) + (side >> 1), 31);
            sides[i] = 2 * saturate((mid >> 1) - (side >> 1), 31);
        }
        left_magnitudes |= magnitude(mids[i]);
        right_magnitudes |= magnitude(sides[i]);
    }
    left.magnitudes |= left_magnitudes;
    right.magnitudes |= right_magnitudes;
}

/// 1 / sqrt(x) in Q29 for x in [1/4, 1) in Q30, by Newton's method.
int32_t inv_sqrt(int32_t x) {
    int32_t y = 0x60000000 + 4 * mulhi(x, -(1 << 30));
    for (int i = 0; i < 4; ++i) y = mulhi(y, 4 * (0x3000000 - mulhi(x, mulhi(y, y)))) << 5;
    return y >> 30 != 0 ? 0x3fffffff : y;
}

/// Scales 16-bit noise to the energy 2^(energy/2).
uint32_t noise_scale(std::span<int32_t> values, int energy) {
    uint32_t present = 0;
    // A 16-bit value squared is at most 2^30, or 2^22 after the shift, so fewer than 256 values
    // sum to less than 2^30. The normalisation below relies on those two leading zeros.
    for (const int32_t value : values) present += static_cast<uint32_t>(value * value) >> 8;
    if (present == 0) return 0;

    // The shift is even so that its square root is a whole shift too. Squares adding up to 2^28
    // give present = 2^20, a shift of 8 and a root near 2. With energy 40 the gain is then about
    // 2^29 and the final shift 4, which doubles each value: the squares now add up to 2^30, or
    // 2^20 for coefficients in Q5.
    const int even_shift = (std::countl_zero(present) - 2) & ~1;
    const int32_t root = inv_sqrt(static_cast<int32_t>(present << even_shift));
    const int root_zeros = std::countl_zero(static_cast<uint32_t>(root));
    const int32_t gain = mulhi(quarter_octaves[energy & 3], root << (root_zeros - 1));
    const int shift = std::clamp((energy >> 2) + even_shift / 2 - 8 - root_zeros, -31, 16);

    uint32_t magnitudes = 0;
    for (int32_t& value : values) {
        value = shift < 0 ? mulhi(value, gain) >> -shift : mulhi(value << shift, gain);
        magnitudes |= magnitude(value);
    }
    return magnitudes;
}

/// The step-up recursion. With twelve reflections below 1 no coefficient reaches 2^10, which leaves Q20 a bit to spare.
lpc_coefficients tns_to_lpc(const tns_filter& filter) {
    lpc_coefficients lpc{};
    for (unsigned i = 0; i < filter.order; ++i) {
        const int32_t reflection = filter.reflections[i];
        // Each coefficient is corrected by its mirror image of the previous order, so the old set
        // must survive the loop. Reflections of 0.5 and 0.5 turn {0.5} into {0.25, 0.5}.
        const lpc_coefficients before = lpc;
        for (unsigned j = 0; j < i; ++j) lpc[j] -= 2 * mulhi(reflection, before[i - 1 - j]);
        lpc[i] = reflection >> (31 - lpc_fraction_bits);
    }
    return lpc;
}

/// An all-pole filter across frequency. It works in place, so the values that it has passed are its history.
uint32_t apply_tns(std::span<int32_t> values, const tns_filter& filter) {
    const lpc_coefficients lpc = tns_to_lpc(filter);
    const ptrdiff_t step = filter.downward ? -1 : 1;
    // Needs at least one value; tns_channel skips empty ranges.
    int32_t* const first = filter.downward ? &values.back() : &values.front();

    uint32_t magnitudes = 0;
    for (ptrdiff_t i = 0; i < std::ssize(values); ++i) {
        int32_t* const value = first + i * step;
        int64_t sum = int64_t{*value} << lpc_fraction_bits;
        for (ptrdiff_t j = std::min<ptrdiff_t>(i, filter.order); j > 0; --j) {
            sum += int64_t{lpc[j - 1]} * value[-j * step];
        }
        *value = saturate(sum >> lpc_fraction_bits, 32);
        magnitudes |= magnitude(*value);
    }
    return magnitudes;
}

}  // namespace

void mid_side_stereo(channel_element& element) {
    channel_stream& left = element.channels[0];
    channel_stream& right = element.channels[1];
    // One walk over the left channel's bands serves both sides, so they must share a window
    // layout.
    if (!element.common_window || element.mid_side == mid_side_mode::none) return;

    // A band of noise or intensity on either side is no mid/side band, whatever the mask says.
    left.info.for_each_band([&](const band& where) {
        const bool spectral =
            left.codebooks[where.index] < noise_codebook && right.codebooks[where.index] < noise_codebook;
        if (spectral && element.is_mid_side(where)) apply_mid_side(where, left, right);
    });
}

void intensity_stereo(channel_element& element) {
    channel_stream& left = element.channels[0];
    channel_stream& right = element.channels[1];
    if (!element.common_window || !right.has_intensity) return;

    left.info.for_each_band([&](const band& where) {
        const codebook book = right.codebooks[where.index];
        if (!is_intensity(book)) return;
        // Where mid/side is on, for one band or for all, the direction is reversed.
        const bool inverted = element.is_mid_side(where) != (book == inverted_intensity_codebook);
        right.magnitudes |=
            apply_intensity(left.values(where), right.values(where), right.scale_factors[where.index], inverted);
    });
}

void pns_channel(channel_element& element, unsigned index, noise_generator& noise) {
    channel_stream& channel = element.channels[index];
    channel_stream& other = element.channels[1 - index];
    if (!channel.has_noise) return;

    channel.info.for_each_band([&](const band& where) {
        if (channel.codebooks[where.index] != noise_codebook) return;
        const auto values = channel.values(where);

        // Marked as mid/side, a band that is noise on both sides is the same noise, each side at its own level.
        const bool correlated =
            element.common_window && other.codebooks[where.index] == noise_codebook && element.is_mid_side(where);
        // For a correlated band the first channel draws the noise and copies it across before
        // scaling its own, and the second only scales what it finds. Copying later would carry the
        // first channel's level over.
        if (index == 0 || !correlated) noise.fill(values);
        if (index == 0 && correlated) std::ranges::copy(values, other.values(where).begin());
        channel.magnitudes |= noise_scale(values, channel.scale_factors[where.index]);
    });
}

void tns_channel(channel_stream& channel) {
    const band_layout& bands = channel.info.bands;
    const unsigned limit = std::min(channel.info.max_sfb, bands.max_tns_bands);
    for (const tns_filter& filter : std::span(channel.tns_filters).first(channel.tns_filter_count)) {
        // Both ends are cut to the bands that are coded and open to shaping. With a limit of 30, a
        // filter over bands 20 to 40 ends at edge 30, and one over 35 to 45 becomes empty.
        const unsigned start = bands.edges[std::min(filter.bottom, limit)];
        const unsigned end = bands.edges[std::min(filter.top, limit)];
        if (start == end) continue;
        const auto window = std::span(channel.spectrum).subspan(filter.window * short_window);
        channel.magnitudes |= apply_tns(window.subspan(start, end - start), filter);
    }
}

}  // namespace jme::aac

#include "jaacd/filterbank.h"

#include "jaacd/imdct.h"

namespace jme::aac {
namespace {

/// What is left of the coefficients' five after the transform and the window.
constexpr int sample_fraction_bits = 3;

/// Where the first short window begins in its block.
constexpr unsigned short_offset = (long_window - short_window) / 2;

/// Half the product.
inline int32_t weigh(uint32_t weight, int32_t value) {
    return static_cast<int32_t>(int64_t{weight} * value >> 32);
}

/// Unfolds the N values of a transform into 2N and windows them. The first half is added to `pending` to give
/// `finished`; the second is pending from then on.
template <size_t N>
void overlap_add(const int32_t* y, const std::array<uint32_t, N>& rising, const std::array<uint32_t, N>& falling,
                 int32_t* pending, int32_t* finished) {
    for (size_t i = 0; i < N / 2; ++i) {
        const size_t mirror = N - 1 - i;
        const int32_t early = y[N / 2 + i];
        const int32_t late = y[N / 2 - 1 - i];
        finished[i] = pending[i] - weigh(rising[i], early);
        finished[mirror] = pending[mirror] + weigh(rising[mirror], early);
        pending[i] = weigh(falling[mirror], late);
        pending[mirror] = weigh(falling[i], late);
    }
}

}  // namespace

void filterbank::imdct_channel(const tables& shared, channel_stream& channel, std::span<int16_t> pcm, size_t stride) {
    half_block finished;
    if (channel.info.is_short()) {
        overlap_short(shared, channel, finished);
    } else {
        overlap_long(shared, channel, finished);
    }
    previous_shape_ = channel.info.window_shape;

    // Rounding apart from interleaving lets the compiler use vector instructions for it.
    std::array<int16_t, long_window> samples;
    for (size_t i = 0; i < long_window; ++i) {
        const int32_t rounded = (finished[i] + (1 << (sample_fraction_bits - 1))) >> sample_fraction_bits;
        samples[i] = static_cast<int16_t>(std::min(std::max(rounded, INT16_MIN), INT16_MAX));
    }
    for (size_t i = 0; i < long_window; ++i) pcm[i * stride] = samples[i];
}

void filterbank::overlap_long(const tables& shared, channel_stream& channel, half_block& finished) {
    const window_slopes& before = shared.windows[previous_shape_];
    const window_slopes& now = shared.windows[channel.info.window_shape];
    const auto& rising = channel.info.sequence == window_sequence::long_stop ? before.transition : before.long_slope;
    const auto& falling = channel.info.sequence == window_sequence::long_start ? now.transition : now.long_slope;

    imdct(shared.long_transform, std::span(channel.spectrum), channel.guard_bits());
    overlap_add(channel.spectrum.data(), rising, falling, overlap_.data(), finished.data());
}

void filterbank::overlap_short(const tables& shared, channel_stream& channel, half_block& finished) {
    const auto& before = shared.windows[previous_shape_].short_slope;
    const auto& now = shared.windows[channel.info.window_shape].short_slope;

    std::array<int32_t, 2 * long_window> block{};
    for (unsigned window = 0; window < short_windows; ++window) {
        const auto values = std::span(channel.spectrum).subspan(window * short_window).first<short_window>();
        int32_t* const at = &block[short_offset + window * short_window];
        imdct(shared.short_transform, values, channel.guard_bits());

        // What the window before left pending lies at `at`; this one's second half goes behind it.
        std::copy_n(at, short_window, at + short_window);
        overlap_add(values.data(), window == 0 ? before : now, now, at + short_window, at);
    }
    for (size_t i = 0; i < long_window; ++i) {
        finished[i] = overlap_[i] + block[i];
        overlap_[i] = block[long_window + i];
    }
}

}  // namespace jme::aac

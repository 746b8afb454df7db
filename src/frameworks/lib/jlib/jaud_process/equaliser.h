// A graphic equaliser: two passes through a bank of second-order band filters.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>

namespace jme {

/// y[n] = alpha (x[n] - x[n-2]) + gamma y[n-1] - beta y[n-2]
struct eq_coeffs {
    float alpha = 0;
    float beta = 0;
    float gamma = 0;
};

/// The filter with gain 1 at `centre` Hz and half the power at the lower edge of a band `octaves` wide.
eq_coeffs eq_calc_coeffs(double centre, double octaves, double sample_rate);

/// For one stream of one or two channels, on one thread at a time.
class equaliser {
public:
    static constexpr size_t max_bands = 31;
    static constexpr size_t max_channels = 2;
    static constexpr int preamplifier = -1;

    /// Makes it flat. There are sets of 10, 15, 25 and 31 bands; any other number gets 10.
    friend void eq_init(equaliser& eq, size_t bands);

    /// `band` may be `preamplifier`, which is neutral at 20 dB.
    friend void eq_set_gain(equaliser& eq, float db, int band, size_t channel);

    /// Filters interleaved samples in place. The bands lie where their names say at 11025, 22050, 44100 and 48000 Hz;
    /// any other rate uses the filters of 44100 Hz, which moves the bands in proportion.
    friend void eq_process(equaliser& eq, std::span<int16_t> samples, uint32_t sample_rate, size_t channels);

    friend size_t eq_band_count(const equaliser& eq) { return eq.bands_; }

    /// Forgets the sound so far.
    friend void eq_reset(equaliser& eq);

private:
    struct band_filter {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

        double run(const eq_coeffs& coeffs, double x);
    };

    struct channel_state {
        float preamp = 0;
        std::array<float, max_bands> gains{};
        std::array<band_filter, max_bands> first_pass, second_pass;
    };

    void select_coeffs(uint32_t sample_rate);
    int16_t filter(channel_state& channel, int16_t sample, double dither);

    size_t bands_ = 0;
    uint32_t sample_rate_ = 0;
    std::array<eq_coeffs, max_bands> coeffs_;
    std::array<channel_state, max_channels> channels_;
    std::array<int8_t, 256> dither_{};
    uint8_t dither_index_ = 0;
    std::minstd_rand random_;
};

}  // namespace jme

#include "jaud_process/equaliser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jaud_process.jaud_process");

namespace jme {
namespace {

constexpr double centres_11025[] = {31, 62, 125, 250, 500, 1000, 2000, 3000, 4000, 5500};
constexpr double centres_22050[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 11000};
constexpr double centres_10[] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr double centres_15[] = {25, 40, 63, 100, 160, 250, 400, 630, 1000, 1600, 2500, 4000, 6300, 10000, 16000};
constexpr double centres_25[] = {20,   31.5, 40,   50,   80,   100,  125,  160,  250,   315,   400,   500,  800,
                                 1000, 1250, 1600, 2500, 3150, 4000, 5000, 8000, 10000, 12500, 16000, 20000};
constexpr double centres_31[] = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                                 250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                                 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

struct band_set {
    double sample_rate;
    double octaves;
    std::span<const double> centres;
};

band_set band_set_for(uint32_t sample_rate, size_t bands) {
    if (sample_rate == 11025) return {11025, 1, centres_11025};
    if (sample_rate == 22050) return {22050, 1, centres_22050};
    const double rate = sample_rate == 48000 ? 48000 : 44100;
    switch (bands) {
        case std::size(centres_15): return {rate, 2.0 / 3, centres_15};
        case std::size(centres_25): return {rate, 1.0 / 3, centres_25};
        case std::size(centres_31): return {rate, 1.0 / 3, centres_31};
        default: return {rate, 1, centres_10};
    }
}

/// The preamplifier's neutral setting multiplies by four, and the dry path takes that back.
constexpr float neutral_preamp_db = 20;
constexpr double dry_share = 0.25;

}  // namespace

eq_coeffs eq_calc_coeffs(double centre, double octaves, double sample_rate) {
    const double centre_angle = 2 * std::numbers::pi * centre / sample_rate;
    const double edge_angle = centre_angle / std::exp2(octaves / 2);
    const double cos_centre = std::cos(centre_angle);
    const double cos_edge = std::cos(edge_angle);
    const double sin2_edge = std::sin(edge_angle) * std::sin(edge_angle);

    // Half the power at the edge makes a quadratic in beta / 2; its smaller root gives the stable filter.
    const double shared = 0.5 * cos_centre * cos_centre - cos_edge * cos_centre;
    const double a = shared + 0.5 - sin2_edge;
    const double b = shared + cos_edge * cos_edge - 0.5 + sin2_edge;
    const double c = a / 4;
    const double spread = -(c - b * b / (4 * a)) / a;
    if (spread < 0) {
        JME_ERR("eq_calc_coeffs(centre[%g], sample_rate[%g])  **** Where are the roots?", centre, sample_rate);
        return {};
    }
    const double root = -b / (2 * a) - std::sqrt(spread);
    return {static_cast<float>(0.5 - root), static_cast<float>(2 * root),
            static_cast<float>((1 + 2 * root) * cos_centre)};
}

void eq_init(equaliser& eq, size_t bands) {
    for (size_t channel = 0; channel < equaliser::max_channels; ++channel) {
        eq_set_gain(eq, neutral_preamp_db, equaliser::preamplifier, channel);
        for (int band = 0; band < int{equaliser::max_bands}; ++band) eq_set_gain(eq, 0, band, channel);
    }
    eq.bands_ = bands;
    eq.select_coeffs(44100);
}

void eq_set_gain(equaliser& eq, float db, int band, size_t channel) {
    equaliser::channel_state& state = eq.channels_.at(channel);
    if (band < 0) {
        state.preamp =
            static_cast<float>(0.9999994649721758 * std::exp(0.06931473865667184 * db) + 3.7119444716771826e-7);
    } else {
        state.gains.at(static_cast<size_t>(band)) =
            static_cast<float>(0.25220207857061455 * std::exp(0.08017836180235399 * db) - 0.2522020785283656);
    }
}

void eq_reset(equaliser& eq) {
    for (equaliser::channel_state& channel : eq.channels_) channel.first_pass = channel.second_pass = {};
    for (int8_t& value : eq.dither_) value = static_cast<int8_t>(static_cast<int>(eq.random_() % 4) - 2);
    eq.dither_index_ = 0;
}

void eq_process(equaliser& eq, std::span<int16_t> samples, uint32_t sample_rate, size_t channels) {
    if (sample_rate != eq.sample_rate_) eq.select_coeffs(sample_rate);
    for (; channels > 0 && samples.size() >= channels; samples = samples.subspan(channels)) {
        // The dither keeps the filters from decaying into denormal numbers, which are slow.
        const double dither = eq.dither_[eq.dither_index_++];
        for (size_t i = 0; i < channels; ++i) samples[i] = eq.filter(eq.channels_.at(i), samples[i], dither);
    }
}

void equaliser::select_coeffs(uint32_t sample_rate) {
    const band_set set = band_set_for(sample_rate, bands_);
    sample_rate_ = sample_rate;
    bands_ = set.centres.size();
    for (size_t i = 0; i < bands_; ++i) coeffs_[i] = eq_calc_coeffs(set.centres[i], set.octaves, set.sample_rate);
    eq_reset(*this);
}

int16_t equaliser::filter(channel_state& channel, int16_t sample, double dither) {
    const double x = double{channel.preamp} * sample + dither;
    double wet = 0;
    for (size_t i = 0; i < bands_; ++i) wet += channel.first_pass[i].run(coeffs_[i], x) * channel.gains[i];
    for (size_t i = 0; i < bands_; ++i) wet += channel.second_pass[i].run(coeffs_[i], wet) * channel.gains[i];
    return static_cast<int16_t>(std::clamp<double>(dry_share * (x - dither) + wet, INT16_MIN, INT16_MAX));
}

double equaliser::band_filter::run(const eq_coeffs& coeffs, double x) {
    const double y = coeffs.alpha * (x - x2) + coeffs.gamma * y1 - coeffs.beta * y2;
    *this = {.x1 = x, .x2 = x1, .y1 = y, .y2 = y1};
    return y;
}

}  // namespace jme

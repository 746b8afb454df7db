// Making and measuring 16-bit mono sound.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme::test {

using sound = std::vector<int16_t>;

inline constexpr double sine_amplitude = 8000;

inline sound sine(double frequency, uint32_t rate, size_t length) {
    sound samples(length);
    for (size_t i = 0; i < length; ++i) {
        samples[i] = static_cast<int16_t>(sine_amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
    return samples;
}

inline std::span<uint8_t> pcm_bytes(sound& samples) {
    return {reinterpret_cast<uint8_t*>(samples.data()), 2 * samples.size()};
}
inline byte_span pcm_bytes(const sound& samples) {
    return {reinterpret_cast<const uint8_t*>(samples.data()), 2 * samples.size()};
}

inline sound samples_of(byte_span bytes) {
    sound samples(bytes.size() / 2);
    std::ranges::copy(bytes.first(2 * samples.size()), pcm_bytes(samples).begin());
    return samples;
}

inline double level_db(std::span<const int16_t> samples) {
    double energy = 1;
    for (const double sample : samples) energy += sample * sample;
    return 10 * std::log10(energy / samples.size());
}

inline double amplitude_at(const sound& samples, double frequency, uint32_t rate) {
    std::complex<double> sum;
    for (size_t i = 0; i < samples.size(); ++i) {
        sum += std::polar(1.0, 2 * std::numbers::pi * frequency * i / rate) * static_cast<double>(samples[i]);
    }
    return 2 * std::abs(sum) / samples.size();
}

}  // namespace jme::test

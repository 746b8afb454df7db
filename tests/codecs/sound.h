// Test sound, and ffmpeg as the judge of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme::test {

using pcm = std::vector<int16_t>;

/// Interleaved tones and hiss that differ between the channels, with clicks that make an encoder use short windows.
pcm busy_sound(size_t frames, int channels, uint32_t sample_rate);

byte_span bytes_of_pcm(std::span<const int16_t> samples);
pcm pcm_of(byte_span bytes);

/// An ADTS stream from ffmpeg's encoder.
byte_vector ffmpeg_encode_aac(const pcm& sound, int channels, uint32_t sample_rate, const std::string& options);

/// What ffmpeg decodes from a file's bytes, without resampling or mixing.
pcm ffmpeg_decode_sound(byte_span file);

/// The largest difference of two samples; a huge one when the lengths differ or there is no sound.
int largest_difference(const pcm& a, const pcm& b);

double energy(std::span<const int16_t> samples);

}  // namespace jme::test

// From a channel's spectral data to its coefficients.
#pragma once

#include "jaacd/channel_stream.h"

namespace jme::aac {

/// Reads the quantised values, short windows each into its own run, and adds the pulses. False for an escape sequence
/// that is too long.
bool read_spectral_data(bit_reader& in, const tables& shared, channel_stream& channel);

/// Turns each quantised q into sign(q) |q|^(4/3) 2^((scale_factor - 100) / 4) in Q5, saturated. Returns the OR of the
/// magnitudes.
uint32_t dequant_band(const tables& shared, std::span<int32_t> values, int scale_factor);

void dequant_channel(const tables& shared, channel_stream& channel);

}  // namespace jme::aac

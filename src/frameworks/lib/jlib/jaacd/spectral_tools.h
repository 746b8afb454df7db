// What works on dequantised coefficients, in this order: mid/side stereo, noise substitution, intensity stereo (whose
// source may be noise), temporal noise shaping. Each does nothing where the stream does not ask for it, and keeps the
// channels' `magnitudes` up to date.
#pragma once

#include "jaacd/channel_stream.h"

namespace jme::aac {

void mid_side_stereo(channel_element& element);
void intensity_stereo(channel_element& element);

/// One linear congruential sequence for all channels and blocks of a stream.
class noise_generator {
public:
    void fill(std::span<int32_t> values) {
        for (int32_t& value : values) {
            state_ = state_ * 1664525 + 1013904223;
            value = static_cast<int32_t>(state_) >> 16;
        }
    }

private:
    uint32_t state_ = 0;
};

/// Fills the noise bands of one channel. The first channel of a pair must come before the second.
void pns_channel(channel_element& element, unsigned index, noise_generator& noise);

void tns_channel(channel_stream& channel);

}  // namespace jme::aac

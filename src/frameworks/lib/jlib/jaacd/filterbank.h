// From coefficients to sound: transform, window, overlap and round.
#pragma once

#include "jaacd/channel_stream.h"

namespace jme::aac {

/// One output channel. It remembers the half of the last block that the next one overlaps.
class filterbank {
public:
    /// Writes 1024 samples, `stride` apart from the start of `pcm`, and uses up the channel's spectrum.
    void imdct_channel(const tables& shared, channel_stream& channel, std::span<int16_t> pcm, size_t stride);

private:
    using half_block = std::array<int32_t, long_window>;

    void overlap_long(const tables& shared, channel_stream& channel, half_block& finished);
    void overlap_short(const tables& shared, channel_stream& channel, half_block& finished);

    half_block overlap_{};
    unsigned previous_shape_ = 0;
};

}  // namespace jme::aac

// Brings one stream of 16-bit mono PCM to the rate of the mixer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

class rate_converter;

/// Keeps the filter's history from piece to piece, so each stream needs its own. One thread at a time.
class aud_resampler {
public:
    static constexpr uint32_t output_rate = 16000;

    aud_resampler();
    ~aud_resampler();

    /// `pcm` at `output_rate`, valid until the next call; `pcm` itself when it has that rate. Nothing, with a log line,
    /// for half a sample, for a rate outside 4000 to 192000 Hz, and in a build without speexdsp.
    std::optional<byte_span> convert(byte_span pcm, uint32_t sample_rate);

private:
    uint32_t input_rate_ = output_rate;
    std::unique_ptr<rate_converter> converter_;
    std::vector<int16_t> input_, output_;
};

}  // namespace jme

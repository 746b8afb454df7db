// Encodes 16-bit PCM as AAC-LC, a frame at a time, with vo-aacenc.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "jcore/container/bytes.h"

namespace jme {

inline constexpr size_t jaace_frame_samples = 1024;

/// How many values later a decoder gives back the sound that went into the encoder, at any rate: its look-ahead and
/// the frame that a decoder needs before its first output.
inline constexpr size_t jaace_delay_samples = 1600;

/// None of the numbers may be 0.
struct jaace_desc {
    uint32_t kbps = 0;
    uint32_t channels = 0;
    uint32_t sample_rate = 0;  ///< one of the twelve standard rates
    uint32_t samples_per_frame = jaace_frame_samples;
    bool adts = false;  ///< whether each frame gets a 7-byte header
};

enum jaace_result { jaace_ok = 0, jaace_invalid = -1, jaace_failed = -2 };

/// Used by one thread at a time.
class jaace_encoder {
public:
    /// On success `config` is the stream's AudioSpecificConfig, which lasts as long as the encoder.
    friend std::unique_ptr<jaace_encoder> jaace_create(const jaace_desc& desc, byte_span& config);

    /// Encodes exactly one frame of interleaved samples, and cuts `out` to what it wrote. A failure leaves the length
    /// of `out` as it was and the encoder usable.
    friend jaace_result jaace_encode(jaace_encoder& encoder, std::span<const int16_t> in, std::span<uint8_t>& out);

private:
    struct closer {
        void operator()(void* handle) const;
    };

    bool open(const jaace_desc& desc);

    std::unique_ptr<void, closer> handle_;
    std::array<uint8_t, 32> config_{};
};

std::unique_ptr<jaace_encoder> jaace_create(const jaace_desc& desc, byte_span& config);

}  // namespace jme

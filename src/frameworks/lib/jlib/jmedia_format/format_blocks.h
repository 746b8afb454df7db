// The format blocks that media types carry. They also travel between peers, so the layouts are fixed: 32-bit
// little-endian words. `read` gives nothing for a block that is too short or whose values cannot be right.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "jcore/container/bytes.h"

namespace jme {

/// Of "video/h264/nal". An empty parameter set is one that is not known yet.
struct video_h264_fmt {
    static constexpr size_t size = 280;
    static constexpr size_t max_parameter_set = 128;

    uint32_t fps = 0;
    uint32_t bit_rate = 0;  ///< bits per second
    uint32_t width = 0;
    uint32_t height = 0;
    byte_vector sps, pps;  ///< from the header byte on

    static std::optional<video_h264_fmt> read(byte_span block);

    /// Nothing when a parameter set does not fit.
    std::optional<std::array<uint8_t, size>> write() const;

    bool has_parameter_sets() const { return !sps.empty() && !pps.empty(); }
    bool operator==(const video_h264_fmt&) const = default;
};

/// Of "video/yuv/420p", whose samples hold the planes Y, U and V back to back. Neither side is 0 or above `max_side`.
struct video_yuv_fmt {
    static constexpr size_t size = 12;
    static constexpr uint32_t max_side = 32768;

    uint32_t width = 0;
    uint32_t height = 0;

    static std::optional<video_yuv_fmt> read(byte_span block);
    std::array<uint8_t, size> write() const;

    /// What a sample must hold at least before it is read as a picture of this size.
    size_t picture_bytes() const { return size_t{width} * height + size_t{width} * height / 2; }
    bool operator==(const video_yuv_fmt&) const = default;
};

/// Of "audio/aac/adts" and "audio/aac/raw".
struct audio_aac_fmt {
    static constexpr size_t size = 28;
    static constexpr size_t max_dec_spec = 16;

    uint32_t sample_rate = 0;
    uint32_t kbps = 0;
    byte_vector dec_spec;  ///< the AudioSpecificConfig

    static std::optional<audio_aac_fmt> read(byte_span block);

    /// Nothing when the configuration does not fit.
    std::optional<std::array<uint8_t, size>> write() const;

    bool operator==(const audio_aac_fmt&) const = default;
};

/// Of "audio/pcm", whose samples are signed 16-bit.
struct audio_pcm_fmt {
    static constexpr size_t size = 4;

    uint32_t sample_rate = 0;

    static std::optional<audio_pcm_fmt> read(byte_span block);
    std::array<uint8_t, size> write() const;

    bool operator==(const audio_pcm_fmt&) const = default;
};

}  // namespace jme

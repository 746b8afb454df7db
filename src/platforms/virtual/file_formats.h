// Reading the files behind the virtual devices.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

struct wav_sound {
    uint32_t sample_rate = 0;
    std::vector<int16_t> samples;  ///< the mean of the channels; never empty
};

/// Nothing unless the file holds 16-bit PCM.
std::optional<wav_sound> wav_parse(byte_span file);

struct y4m_header {
    size_t size = 0;  ///< of the header line
    int32_t width = 0;
    int32_t height = 0;
    int64_t frame_interval = 0;  ///< in units of 100 ns

    size_t frame_size() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2; }
};

/// Reads the first line of a file. Nothing unless it announces 8-bit 4:2:0 pictures with even sides of up to 8192, at
/// 1 to 1000 frames a second.
std::optional<y4m_header> y4m_parse_header(byte_span start);

/// The size of the line that opens a frame; nothing when `start` does not begin with one.
std::optional<size_t> y4m_parse_frame_header(byte_span start);

}  // namespace jme

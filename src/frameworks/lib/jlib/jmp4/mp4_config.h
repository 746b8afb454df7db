// What a decoder must know before a track's first sample.
#pragma once

#include <cstdint>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

/// An SPS or a PPS, from its header byte on. Only an SPS has a picture size, and the module fills it in.
struct mp4_param_set {
    byte_vector data;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct mp4_h264_config {
    std::vector<mp4_param_set> sps, pps;
};

/// An AudioSpecificConfig. The module fills in the fields from `data`.
struct mp4_aac_data {
    byte_vector data;
    uint8_t object_type = 0;
    uint8_t frequency_index = 0;
    uint8_t channels = 0;
    uint32_t sample_rate = 0;  ///< when writing
};

using mp4_aac_config = std::vector<mp4_aac_data>;

}  // namespace jme

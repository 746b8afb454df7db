// What a decoder must know before a track's first sample.
#pragma once

#include <cstdint>
#include <optional>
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

/// The id that a PPS or an SPS has, which slices and PPS name; nothing when its header does not read.
std::optional<uint32_t> mp4_param_set_id(byte_span set);

/// Adds a set that was met after those in `sets`. One of the same id is one that the encoder replaced: it goes.
void mp4_meet_param_set(std::vector<mp4_param_set>& sets, mp4_param_set set);

/// Keeps the last set of each id, in the order met. Streams repeat their old sets in front of new ones, and earlier
/// recordings kept both in one description; decoders take the later.
void mp4_keep_latest_sets(mp4_h264_config& config);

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

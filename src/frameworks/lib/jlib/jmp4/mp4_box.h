// The tree of boxes that describes an MP4 file. Plain data: a box owns its body and its children.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"

namespace jme {

/// What the module's operations return besides 0 and, where a file fails them, the system's error number.
enum mp4_error {
    mp4_no_samples = -1,
    mp4_no_tracks = -2,
    mp4_bad_box = -2,
    mp4_bad_sample = -3,
    mp4_short_io = -5,
    mp4_missing_box = -8,
    mp4_no_h264_track = -9,
    mp4_unexpected_box = -10,
    mp4_bad_descriptor = -11,
};

inline constexpr size_t mp4_box_header_size = 8;

struct mp4_box {
    std::string type;
    std::optional<uint32_t> version_flags;  ///< of a full box
    byte_vector body;                       ///< the fields; the children follow them
    std::list<mp4_box> children;

    uint8_t version() const { return static_cast<uint8_t>(version_flags.value_or(0) >> 24); }

    /// Of the whole box as it is written.
    uint64_t size() const;

    /// The first descendant along a path such as "mdia/minf/stbl", or null.
    const mp4_box* find(std::string_view path) const;
};

/// Appends an empty child.
mp4_box& mp4_new_box(mp4_box& parent, std::string_view type);

/// Writes the box with everything in it.
void mp4_box_write(byte_writer& out, const mp4_box& box);

/// The first video track of a movie, which is one without volume, or the first audio track at full volume.
const mp4_box* mp4_find_trak_by_volume(const mp4_box& moov, bool audio);

inline constexpr uint16_t mp4_full_volume = 0x0100;

/// What "mvhd" and "mdhd" have in common.
struct mp4_timing {
    uint32_t time_scale = 1;  ///< units in a second; never 0
    uint64_t duration = 0;

    static std::optional<mp4_timing> read(const mp4_box& header);

    /// The low 32 bits.
    uint32_t to_ms(uint64_t time) const {
        return static_cast<uint32_t>(time / time_scale * 1000 + time % time_scale * 1000 / time_scale);
    }
};

}  // namespace jme

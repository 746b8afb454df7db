// What a camera offers and what it delivers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/camera.h"

namespace jme {

/// An entry of a camera's list, or a wish for one.
struct cam_format {
    std::string_view type;  ///< one of `picture_type`
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;

    size_t mode = 0;  ///< which of the device's modes it is
    bool bottom_up = false;
};

struct cam_plane {
    uint32_t size = 0;
    uint32_t rows = 0;
    int32_t stride = 0;             ///< negative when the bottom row comes first
    const uint8_t* data = nullptr;  ///< the start of the plane in memory, whatever the stride's sign
};

/// One frame, in the device's own memory. Its planes follow one another there.
struct cam_pack {
    std::string_view type;
    uint32_t planer = 0;
    std::array<cam_plane, 4> planes{};
    int32_t width = 0;
    int32_t height = 0;
    const cam_format* format = nullptr;
};

/// The index of the best format of a type that the engine takes, or -1 when the camera has none. Best is the one as
/// wide and as high as every request with, in this order: a frame rate that is high enough, the smallest area, YUV.
/// When none is that large, the largest: the engine zooms its pictures up to the request.
int cam_format_match(std::span<const cam_format> formats, std::span<const cam_format> requests);

/// Nothing for a mode without area or with less than one frame a second.
std::optional<cam_format> cam_format_of(const os::camera_mode& mode, size_t index);

/// Finds the planes in a frame. Nothing when it is too short for them.
std::optional<cam_pack> cam_pack_of(const cam_format& format, byte_span frame, uint32_t row_size);

}  // namespace jme

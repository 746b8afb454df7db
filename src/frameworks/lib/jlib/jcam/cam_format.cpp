#include "jcam/cam_format.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "jscale/picture.h"

namespace jme {
namespace {

using os::camera_pixels;

constexpr int32_t assumed_fps = 30;

struct frame_layout {
    camera_pixels pixels;
    std::string_view type;
    uint32_t pixel_size;  ///< in the first plane
    bool engine_takes_it;
    uint32_t planes = 1;
    uint32_t chroma_narrowing = 1;  ///< how many times shorter a chroma row is than a luma row, in bytes
    uint32_t chroma_thinning = 1;   ///< how many times fewer chroma rows there are

    bool is_rgb() const { return pixel_size > 2; }
};

constexpr frame_layout layouts[] = {
    {camera_pixels::bgr24, picture_type::bgr24, 3, true},
    {camera_pixels::bgr32, picture_type::bgr32, 4, false},
    {camera_pixels::i420, picture_type::yuv420p, 1, true, 3, 2, 2},
    {camera_pixels::yv12, picture_type::yv12, 1, true, 3, 2, 2},
    {camera_pixels::nv21, picture_type::yuv420sp, 1, true, 2, 1, 2},
    {camera_pixels::nv61, picture_type::yuv422sp, 1, true, 2, 1, 1},
    {camera_pixels::yuyv, picture_type::yuyv, 2, true},
    {camera_pixels::yvyu, picture_type::yvyu, 2, true},
    {camera_pixels::uyvy, picture_type::uyvy, 2, true},
    {camera_pixels::vyuy, picture_type::vyuy, 2, true},
};

const frame_layout* layout_of(std::string_view type) {
    const auto* const found = std::ranges::find(layouts, type, &frame_layout::type);
    return found == std::end(layouts) ? nullptr : found;
}

bool engine_takes(const cam_format& format) {
    const frame_layout* const layout = layout_of(format.type);
    return layout && layout->engine_takes_it;
}

int64_t area_of(const cam_format& format) {
    return int64_t{format.width} * format.height;
}

/// Lower is better. Of two that are otherwise equal, the one nearer to the wanted rate wins.
auto drawbacks(const cam_format& format, int32_t wanted_fps) {
    return std::tuple(format.fps < wanted_fps, area_of(format), !format.type.starts_with("yuv"),
                      std::abs(int64_t{format.fps} - wanted_fps));
}

/// For a request larger than every format: the largest, and of those the best otherwise.
auto shortfall(const cam_format& format, int32_t wanted_fps) {
    return std::tuple(-area_of(format), format.fps < wanted_fps, !format.type.starts_with("yuv"),
                      std::abs(int64_t{format.fps} - wanted_fps));
}

}  // namespace

int cam_format_match(std::span<const cam_format> formats, std::span<const cam_format> requests) {
    cam_format wanted;
    for (const cam_format& request : requests) {
        wanted.width = std::max(wanted.width, request.width);
        wanted.height = std::max(wanted.height, request.height);
        wanted.fps = std::max(wanted.fps, request.fps);
    }
    const cam_format* best = nullptr;
    const cam_format* largest = nullptr;
    for (const cam_format& format : formats) {
        if (!engine_takes(format)) continue;
        if (!largest || shortfall(format, wanted.fps) < shortfall(*largest, wanted.fps)) largest = &format;
        if (format.width < wanted.width || format.height < wanted.height) continue;
        if (!best || drawbacks(format, wanted.fps) < drawbacks(*best, wanted.fps)) best = &format;
    }
    if (!best) best = largest;
    return best ? static_cast<int>(best - formats.data()) : -1;
}

std::optional<cam_format> cam_format_of(const os::camera_mode& mode, size_t index) {
    constexpr int64_t second = os::camera_mode::one_second;
    const int64_t interval = mode.frame_interval;
    // Rounded, so that 30000/1001 frames a second is 30 rather than 29.
    const int64_t fps = interval == 0                       ? assumed_fps
                        : interval < 0 || interval > second ? 0
                                                            : (second + interval / 2) / interval;
    if (mode.width <= 0 || mode.height == 0 || mode.height == INT32_MIN || fps <= 0) return std::nullopt;
    const frame_layout& layout = *std::ranges::find(layouts, mode.pixels, &frame_layout::pixels);
    return cam_format{.type = layout.type,
                      .width = mode.width,
                      .height = std::abs(mode.height),
                      .fps = static_cast<int32_t>(fps),
                      .mode = index,
                      .bottom_up = layout.is_rgb() && mode.height > 0};
}

std::optional<cam_pack> cam_pack_of(const cam_format& format, byte_span frame, uint32_t row_size) {
    const frame_layout* const layout = layout_of(format.type);
    if (!layout) return std::nullopt;
    const uint64_t least_row = static_cast<uint64_t>(format.width) * layout->pixel_size;
    const uint64_t usual_row = layout->is_rgb() ? (least_row + 3) / 4 * 4 : least_row;
    const uint64_t first_row = row_size != 0 ? row_size : usual_row;
    if (first_row < least_row) return std::nullopt;

    cam_pack pack{format.type, layout->planes, {}, format.width, format.height, &format};
    byte_reader in(frame);
    for (uint32_t i = 0; i < pack.planer; ++i) {
        const uint64_t row = i == 0 ? first_row : first_row / layout->chroma_narrowing;
        const uint32_t rows = static_cast<uint32_t>(format.height) / (i == 0 ? 1 : layout->chroma_thinning);
        const byte_span plane = in.take(row * rows);
        if (!in.ok()) return std::nullopt;
        const auto stride = static_cast<int32_t>(row);
        pack.planes[i] = {static_cast<uint32_t>(plane.size()), rows, format.bottom_up ? -stride : stride, plane.data()};
    }
    return pack;
}

}  // namespace jme

// Asking a Video4Linux device what it can deliver.
#include <algorithm>
#include <optional>

#include "platforms/linux/v4l2.h"

namespace jme::os {
namespace {

using frame_size = v4l2_frmsize_discrete;

/// Offered, beside its largest, by a device that takes any size in a range.
constexpr frame_size usual_sizes[] = {{320, 180}, {320, 240}, {640, 360}, {640, 480}, {1280, 720}, {1920, 1080}};

std::optional<camera_pixels> pixels_of(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_BGR24: return camera_pixels::bgr24;
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XBGR32: return camera_pixels::bgr32;
        case V4L2_PIX_FMT_YUV420: return camera_pixels::i420;
        case V4L2_PIX_FMT_YVU420: return camera_pixels::yv12;
        case V4L2_PIX_FMT_NV21: return camera_pixels::nv21;
        case V4L2_PIX_FMT_NV61: return camera_pixels::nv61;
        case V4L2_PIX_FMT_YUYV: return camera_pixels::yuyv;
        case V4L2_PIX_FMT_YVYU: return camera_pixels::yvyu;
        case V4L2_PIX_FMT_UYVY: return camera_pixels::uyvy;
        case V4L2_PIX_FMT_VYUY: return camera_pixels::vyuy;
        default: return std::nullopt;
    }
}

std::vector<frame_size> sizes_in(const v4l2_frmsize_stepwise& range) {
    const auto on_a_step = [](uint32_t side, uint32_t min, uint32_t max, uint32_t step) {
        return side >= min && side <= max && (side - min) % std::max(step, 1U) == 0;
    };
    std::vector<frame_size> sizes;
    for (const frame_size size : usual_sizes) {
        if (on_a_step(size.width, range.min_width, range.max_width, range.step_width) &&
            on_a_step(size.height, range.min_height, range.max_height, range.step_height) &&
            (size.width != range.max_width || size.height != range.max_height)) {
            sizes.push_back(size);
        }
    }
    sizes.push_back({range.max_width, range.max_height});
    return sizes;
}

std::vector<frame_size> sizes_of(const v4l2_node& node, uint32_t fourcc) {
    std::vector<frame_size> sizes;
    for (v4l2_frmsizeenum entry{.pixel_format = fourcc}; node.control(VIDIOC_ENUM_FRAMESIZES, entry); ++entry.index) {
        if (entry.type != V4L2_FRMSIZE_TYPE_DISCRETE) return sizes_in(entry.stepwise);
        sizes.push_back(entry.discrete);
    }
    // Capture cards list no sizes: they deliver that of their input.
    if (v4l2_format current{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
        sizes.empty() && node.control(VIDIOC_G_FMT, current)) {
        sizes.push_back({current.fmt.pix.width, current.fmt.pix.height});
    }
    return sizes;
}

std::vector<v4l2_fract> intervals_of(const v4l2_node& node, uint32_t fourcc, frame_size size) {
    std::vector<v4l2_fract> intervals;
    v4l2_frmivalenum entry{.pixel_format = fourcc, .width = size.width, .height = size.height};
    for (; node.control(VIDIOC_ENUM_FRAMEINTERVALS, entry); ++entry.index) {
        if (entry.type != V4L2_FRMIVAL_TYPE_DISCRETE) return {entry.stepwise.min};
        intervals.push_back(entry.discrete);
    }
    if (intervals.empty()) intervals.emplace_back();
    return intervals;
}

}  // namespace

camera_mode v4l2_mode::portable() const {
    const int64_t duration =
        interval.denominator == 0 ? 0 : camera_mode::one_second * interval.numerator / interval.denominator;
    // Rows always run top-down here.
    return {pixels, static_cast<int32_t>(width), -static_cast<int32_t>(height), duration};
}

std::vector<v4l2_mode> v4l2_list_modes(const v4l2_node& node) {
    std::vector<v4l2_mode> modes;
    for (v4l2_fmtdesc entry{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE}; node.control(VIDIOC_ENUM_FMT, entry); ++entry.index) {
        const std::optional<camera_pixels> pixels = pixels_of(entry.pixelformat);
        if (!pixels) continue;
        for (const frame_size size : sizes_of(node, entry.pixelformat)) {
            for (const v4l2_fract interval : intervals_of(node, entry.pixelformat, size)) {
                modes.push_back({*pixels, entry.pixelformat, size.width, size.height, interval});
            }
        }
    }
    return modes;
}

}  // namespace jme::os

// A capture filter of our own, so that cameras can be run in a real filter graph on a machine without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platforms/api/camera.h"

namespace jme::os {

enum class source_subtype { rgb24, rgb32, i420, iyuv, yv12, yuy2, uyvy, yvyu, mjpg };

struct source_format {
    source_subtype subtype;
    int32_t width;
    int32_t height;  ///< as in the bitmap header
    int64_t interval = 333333;
    bool second_header = false;  ///< described with VIDEOINFOHEADER2
    bool refused = false;        ///< offered, but not connected
    bool swapped = false;        ///< offered, but proposed downstream as the next format of the list
};

/// One output pin that offers its formats in order and, while running, fills each sample that its allocator gives
/// with the frame's number, on a thread of its own. Thread-safe.
class dshow_source {
public:
    virtual ~dshow_source() = default;

    /// Frames handed downstream since the source was made.
    virtual uint64_t pushed() const = 0;

    /// While stalled, the thread hands nothing on.
    virtual void stall(bool stalled) = 0;

    /// Each later frame is this many bytes shorter than its format says.
    virtual void shorten(uint32_t bytes) = 0;

    /// As a device that has been unplugged: the thread hands nothing on from now, and the filter tells its graph with
    /// EC_DEVICE_LOST. False outside a graph.
    virtual bool unplug() = 0;

    /// A camera on this filter, as a device's would be; its name is "test source".
    virtual std::unique_ptr<camera> camera(std::chrono::milliseconds silence_limit) = 0;
};

/// Frames follow each other every `pace`.
std::shared_ptr<dshow_source> dshow_source_create(std::vector<source_format> formats, std::chrono::milliseconds pace);

/// The bytes of one frame of `format`.
uint32_t source_frame_size(const source_format& format);

}  // namespace jme::os

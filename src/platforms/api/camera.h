// Cameras that deliver uncompressed frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jme::os {

/// i420, yv12: 4:2:0 planar, U first or V first. nv21, nv61: 4:2:0 and 4:2:2 with a plane of V and U pairs.
enum class camera_pixels { bgr24, bgr32, i420, yv12, nv21, nv61, yuyv, yvyu, uyvy, vyuy };

struct camera_mode {
    camera_pixels pixels = camera_pixels::i420;
    int32_t width = 0;

    /// As in a bitmap header: RGB rows run bottom-up unless it is negative. YUV rows run top-down with either sign.
    int32_t height = 0;

    /// In units of 100 ns; 0 when the device does not say.
    int64_t frame_interval = 0;

    static constexpr int64_t one_second = 10'000'000;
};

/// Called on the camera's thread, and never after `stop` has returned. Neither calls the camera.
struct camera_listener {
    /// The bytes that the device delivered, however few. `row_size` is that of the first plane, or 0 for the usual
    /// one: RGB rows padded to four bytes, YUV rows not padded.
    std::function<void(std::span<const uint8_t> frame, uint32_t row_size)> on_frame;

    /// The device has fallen silent, and may speak again; or, `for_good`, it has failed or gone and delivers nothing
    /// more: this is then its last call.
    std::function<void(std::string_view reason, bool for_good)> on_failure;
};

/// One device, used by one thread at a time. Destroying it stops it.
class camera {
public:
    virtual ~camera() = default;

    /// In UTF-8.
    virtual std::string name() const = 0;
    virtual std::vector<camera_mode> modes() const = 0;

    /// Starts a stopped camera in one of its modes. 0, or -2 to -6 for the step that failed, with `error` saying why;
    /// the camera is then still stopped.
    virtual int start(size_t mode, camera_listener listener, std::string& error) = 0;

    /// Waits for a running callback, but never for the device. Repeatable.
    virtual void stop() = 0;
};

/// Thread-safe; a camera may outlive its driver.
class camera_driver {
public:
    virtual ~camera_driver() = default;

    virtual size_t count() = 0;

    /// Null on failure, with `error` naming the step. A camera that is in use can still be opened and asked.
    virtual std::unique_ptr<camera> open(size_t index, std::string& error) = 0;
};

/// The machine's own cameras; null where the build has no back end for them.
std::shared_ptr<camera_driver> system_camera_driver();

}  // namespace jme::os

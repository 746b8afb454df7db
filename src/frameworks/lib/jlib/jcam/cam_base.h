// Cameras: their formats, and their frames handed to a callback without a copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jcam/cam_format.h"
#include "platforms/api/camera.h"

namespace jme {

class cam_dev;

struct cam_info {
    uint32_t index = 0;
    std::string name;
    std::vector<cam_format> formats;
};

struct cam_open_param {
    const cam_format* format = nullptr;  ///< an entry of this camera's list

    /// Runs on the camera's thread and copies what it keeps. It cannot close its own camera, and must not free it.
    std::function<void(cam_dev& camera, const cam_pack& pack)> on_input;

    /// Likewise, once, when the device has failed or gone and will deliver nothing more. May be empty.
    std::function<void(cam_dev& camera)> on_lost;
};

/// Controlled by one thread at a time. A process has at most 16.
class cam_dev {
public:
    cam_dev(const cam_dev&) = delete;
    cam_dev& operator=(const cam_dev&) = delete;
    ~cam_dev();

    uint32_t id() const { return id_; }
    const cam_info& info() const { return info_; }

    /// "open", which closes first, or "close", which takes no `param` and waits for a running callback. 0; -1 for a
    /// destroyed camera or an incomplete `param`; -2 for another method or a foreign format; -2 to -6 when the device
    /// does not start.
    friend int cam_ctrl(cam_dev& camera, std::string_view method, const cam_open_param* param);

    /// Closes the camera and gives up the device. 0; -1 the second time, and from the camera's own callback.
    friend int cam_destroy(cam_dev& camera);

private:
    friend std::unique_ptr<cam_dev> cam_create(uint32_t index);

    explicit cam_dev(uint32_t id) : id_(id) {}

    bool in_callback() const { return delivering_.load() == std::this_thread::get_id(); }
    int open(const cam_open_param* param);
    void deliver(const cam_open_param& param, byte_span frame, uint32_t row_size);
    void release();

    const uint32_t id_;
    cam_info info_;
    std::atomic<std::thread::id> delivering_;
    std::unique_ptr<os::camera> device_;
    bool destroyed_ = false;
};

int cam_get_counts();

/// Lists the formats of a camera without starting it. Null when there is no such camera.
std::unique_ptr<cam_dev> cam_create(uint32_t index);

/// Puts `driver` in the place of the machine's cameras for those created from now on, in the whole process. Null brings
/// the machine's own back.
void cam_use_driver(std::shared_ptr<os::camera_driver> driver);

}  // namespace jme

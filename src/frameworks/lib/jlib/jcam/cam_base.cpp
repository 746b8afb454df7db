#include "jcam/cam_base.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcam.cam_base");

namespace jme {
namespace {

/// What the cameras of a process share. An id names its slot in the low bits, and is never issued twice.
class camera_table {
public:
    std::optional<uint32_t> take_id() {
        const std::scoped_lock held(mutex_);
        for (uint32_t i = 0; i < slot_count; ++i) {
            if (!std::exchange(slots_[i].taken, true)) return i + slot_count * ++slots_[i].occupants;
        }
        return std::nullopt;
    }

    void free_id(uint32_t id) {
        const std::scoped_lock held(mutex_);
        slots_[id % slot_count].taken = false;
    }

    std::shared_ptr<os::camera_driver> driver() {
        const std::scoped_lock held(mutex_);
        return driver_ ? driver_ : os::system_camera_driver();
    }

    void use(std::shared_ptr<os::camera_driver> driver) {
        const std::scoped_lock held(mutex_);
        driver_ = std::move(driver);
    }

private:
    static constexpr uint32_t slot_count = 16;

    struct slot {
        uint32_t occupants = 0;
        bool taken = false;
    };

    std::mutex mutex_;
    std::array<slot, slot_count> slots_;
    std::shared_ptr<os::camera_driver> driver_;
};

camera_table table;

}  // namespace

void cam_use_driver(std::shared_ptr<os::camera_driver> driver) {
    table.use(std::move(driver));
}

int cam_get_counts() {
    const auto driver = table.driver();
    return driver ? static_cast<int>(driver->count()) : 0;
}

std::unique_ptr<cam_dev> cam_create(uint32_t index) {
    const std::optional<uint32_t> id = table.take_id();
    if (!id) {
        JME_ERR("cam_create(index[%u]) failed when alloc device resource.", index);
        return nullptr;
    }
    std::unique_ptr<cam_dev> camera(new cam_dev(*id));
    std::string error = "a build without cameras";
    if (const auto driver = table.driver()) camera->device_ = driver->open(index, error);
    if (!camera->device_) {
        JME_ERR("cam_create(index[%u]) faield when open device at %s.", index, error.c_str());
        return nullptr;
    }

    camera->info_ = {index, camera->device_->name(), {}};
    for (size_t i = 0; const os::camera_mode& mode : camera->device_->modes()) {
        if (const auto format = cam_format_of(mode, i++)) camera->info_.formats.push_back(*format);
    }
    return camera;
}

cam_dev::~cam_dev() {
    if (!destroyed_) release();
}

int cam_destroy(cam_dev& camera) {
    if (camera.in_callback() || camera.destroyed_) {
        JME_ERR("cam_destroy(dev[%u]) failed with %s.", camera.id_,
                camera.in_callback() ? "destroy in callback" : "invalid param");
        return -1;
    }
    camera.release();
    return 0;
}

void cam_dev::release() {
    device_.reset();
    destroyed_ = true;
    table.free_id(id_);
}

int cam_ctrl(cam_dev& camera, std::string_view method, const cam_open_param* param) {
    if (camera.in_callback() || camera.destroyed_) {
        JME_ERR("cam_ctrl(dev[%u], method[%.*s]) failed with invalid param.", camera.id_, JME_SV(method));
        return -1;
    }
    if (method == "open") return camera.open(param);
    if (method == "close") {
        camera.device_->stop();
        return 0;
    }
    JME_ERR("cam_ctrl(dev[%u], method[%.*s]) unkonwn method.", camera.id_, JME_SV(method));
    return -2;
}

int cam_dev::open(const cam_open_param* param) {
    if (!param || !param->format || !param->on_input) {
        JME_ERR("cam__open(dev[%u]) invalid open param.", id_);
        return -1;
    }
    const cam_format& format = *param->format;
    if (std::ranges::none_of(info_.formats, [&](const cam_format& own) { return &own == &format; })) {
        JME_ERR("cam__open(dev[%u]) unknown format-index[%zu].", id_, format.mode);
        return -2;
    }

    device_->stop();
    os::camera_listener listener{
        [this, user = *param](byte_span frame, uint32_t row_size) { deliver(user, frame, row_size); },
        [this, user = *param](std::string_view reason, bool for_good) {
            JME_ERR("cam(dev[%u]) failed: %.*s.", id_, JME_SV(reason));
            if (!for_good || !user.on_lost) return;
            delivering_ = std::this_thread::get_id();
            user.on_lost(*this);
            delivering_ = std::thread::id();
        }};
    std::string error;
    const int result = device_->start(format.mode, std::move(listener), error);
    if (result != 0) {
        JME_ERR("cam__open(dev[%u], param[{format[{type[%.*s], width[%d], height[%d], fps[%d]}]}]) failed when %s.",
                id_, JME_SV(format.type), format.width, format.height, format.fps, error.c_str());
    }
    return result;
}

void cam_dev::deliver(const cam_open_param& param, byte_span frame, uint32_t row_size) {
    const std::optional<cam_pack> pack = cam_pack_of(*param.format, frame, row_size);
    if (!pack) {
        JME_WARN("cam(dev[%u]) dropped a short frame of %zu bytes.", id_, frame.size());
        return;
    }
    delivering_ = std::this_thread::get_id();
    param.on_input(*this, *pack);
    delivering_ = std::thread::id();
}

}  // namespace jme

// The cameras and microphones of the process. Each is opened once and feeds every channel that is attached to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "jcam/cam_format.h"
#include "jdsp/jdsp.h"
#include "jmec/mec.h"

namespace jme {

class shared_device;
struct device_tap;

/// The reason of the "close" of a channel whose camera, microphone or speaker has gone.
inline constexpr char device_lost[] = "device.lost";

/// One channel's share of a device. A user-interface thread makes and destroys it; the device closes with its last one.
/// The engine must outlive it, and is not written to afterwards.
class device_attachment {
public:
    device_attachment(std::shared_ptr<shared_device> device, std::shared_ptr<device_tap> tap);
    device_attachment(const device_attachment&) = delete;
    device_attachment& operator=(const device_attachment&) = delete;
    ~device_attachment();

    /// Nothing is written before the first call, nor after one with 0. Any thread; it never waits.
    void deliver_to(int32_t chl_id);

private:
    std::shared_ptr<shared_device> device_;
    std::shared_ptr<device_tap> tap_;
};

using device_attachments = std::vector<std::unique_ptr<device_attachment>>;

/// An index that names no device stands for 0. Null, with a log line, unless the device is running. The camera changes
/// to the format that serves all its attachments best; a microphone keeps the settings of the one that opened it.
std::unique_ptr<device_attachment> jmex_dev_create_cam(mec& engine, int32_t index, const cam_format& wish);
std::unique_ptr<device_attachment> jmex_dev_create_mic(mec& engine, int32_t index, const jdsp_desc& settings);

/// The attachments of one instance, by channel. For its user-interface thread, but for `silence`.
class channel_devices {
public:
    /// Starts the delivery, unless the channel has closed already.
    void add(int32_t chl_id, device_attachments attachments);

    /// Stops the delivery to a channel that has closed. Any thread may, even a device's own, which could not close it.
    void silence(int32_t chl_id);

    void detach_silenced();
    void detach(int32_t chl_id);
    void detach_all();

private:
    struct channel {
        int32_t id = 0;
        device_attachments attachments;
    };

    template <class Predicate>
    void detach_if(Predicate ended);
    bool is_silenced(int32_t chl_id) const;

    std::mutex mutex_;
    std::vector<channel> channels_;
    std::vector<int32_t> silenced_;
};

}  // namespace jme

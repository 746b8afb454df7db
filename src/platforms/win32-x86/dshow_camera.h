// Cameras through DirectShow: a graph of the device's capture filter and a sink filter of our own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dshow_com.h"
#include "platforms/api/camera.h"

namespace jme::os {

/// One uncompressed format that a capture pin offers.
struct dshow_mode {
    camera_mode portable;
    com_ptr<IPin> pin;
    media_type type;
};

/// Every uncompressed video format of every output pin of `capture`, in the order the pins give them.
std::vector<dshow_mode> dshow_list_modes(IBaseFilter& capture);

class CCamIputPin;

/// The sink at the end of a camera's graph. It takes one media type and hands each sample's bytes, in place, to what
/// its camera attached; the graph and the streaming thread call it, the camera attaches and detaches.
class CCamFilter final : public filter_base {
public:
    using frame_target = std::function<void(std::span<const uint8_t> frame)>;

    explicit CCamFilter(const media_type& wanted);
    ~CCamFilter() override;

    int GetPinCount() override { return 1; }
    IPin* GetPin(int index) override;

    const media_type& wanted() const { return wanted_; }

    void attach(frame_target target);

    /// Waits for a frame being handed over; none follows.
    void detach();

    /// On the streaming thread.
    void deliver(std::span<const uint8_t> frame);

private:
    HRESULT on_change(FILTER_STATE from, FILTER_STATE to) override;

    const media_type wanted_;
    std::unique_ptr<CCamIputPin> pin_;
    std::mutex delivery_;
    frame_target target_;
};

/// A camera on a capture filter that is already at hand. Running cameras that deliver nothing for `silence_limit` are
/// reported as failed.
std::unique_ptr<camera> dshow_camera(com_ptr<IBaseFilter> capture, std::string name,
                                     std::chrono::milliseconds silence_limit);

/// The video input devices of the machine.
std::shared_ptr<camera_driver> dshow_driver(std::chrono::milliseconds silence_limit);

}  // namespace jme::os

// Where an instance's picture is shown: in the control's rectangle, or on the whole screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "jme_x/me_x.h"

namespace jme {

/// Finds double clicks for hosts that deliver only presses and releases.
class click_detector {
public:
    void press(uint32_t now);

    /// True when this release completes a double click.
    bool release(uint32_t now);

    void reset() { presses_ = 0; }

private:
    int presses_ = 0;
    uint32_t first_press_ = 0;
};

/// For the user-interface thread, but for `store`. Its lock guards the bitmap and the window against that, and is never
/// held across a call that may deliver a message or reach the engine.
class picture_view {
public:
    /// `resize_canvas` has the engine compose at that size, and tells whether it agreed.
    picture_view(std::shared_ptr<os::screen_driver> screen, os::rectangle area,
                 std::function<bool(os::extent)> resize_canvas);

    /// Keeps a composed "bgr/24" canvas. True when the control must be redrawn to show it. Any thread.
    bool store(const mec_pack& canvas);

    const os::rectangle& area() const { return area_; }
    void set_area(const os::rectangle& area) { area_ = area; }

    bool is_fullscreen() const { return window_ != nullptr; }
    bool fullscreen_enter();
    void fullscreen_exit();

    void msg_handle(const jmex_msg& message);

private:
    void toggle_fullscreen();
    void paint(os::surface* target);
    void present();

    const std::shared_ptr<os::screen_driver> screen_;
    const std::function<bool(os::extent)> resize_canvas_;
    os::rectangle area_;
    click_detector clicks_;
    bool entering_ = false;

    std::mutex mutex_;
    std::unique_ptr<os::bitmap> bitmap_;
    os::extent bitmap_size_;
    std::unique_ptr<os::fullscreen_window> window_;
    os::extent window_size_;
};

/// The size at which the engine composes for a control's rectangle.
os::extent canvas_size_of(const os::rectangle& area);

}  // namespace jme

#include "jme_x/me_window.h"

#include <algorithm>
#include <cstdlib>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jme_x.me_window");

namespace jme {
namespace {

constexpr uint32_t second_press_ms = 400;
constexpr uint32_t second_release_ms = 600;
constexpr os::extent default_canvas{640, 360};

void copy_rows(const mec_pack& canvas, std::span<uint8_t> pixels) {
    const int32_t stride = canvas.format.planes[0].stride;
    const auto rows = static_cast<size_t>(canvas.format.height);
    const auto from_size = static_cast<size_t>(std::abs(stride));
    const size_t to_size = os::bitmap::row_size(canvas.format.width);
    byte_reader in(canvas.data);
    for (size_t row = 0; row < rows && in.remaining() >= from_size; ++row) {
        const size_t from_bottom = stride < 0 ? row : rows - 1 - row;
        std::ranges::copy(in.take(from_size).first(std::min(from_size, to_size)), &pixels[from_bottom * to_size]);
    }
}

}  // namespace

os::extent canvas_size_of(const os::rectangle& area) {
    return {area.width != 0 ? area.width : default_canvas.width,
            area.height != 0 ? area.height : default_canvas.height};
}

void click_detector::press(uint32_t now) {
    if (presses_ == 1 && now - first_press_ < second_press_ms) {
        presses_ = 2;
    } else if (presses_ != 2) {
        presses_ = 1;
        first_press_ = now;
    }
}

bool click_detector::release(uint32_t now) {
    if (presses_ != 2) return false;
    reset();
    return now - first_press_ < second_release_ms;
}

picture_view::picture_view(std::shared_ptr<os::screen_driver> screen, os::rectangle area,
                           std::function<bool(os::extent)> resize_canvas)
    : screen_(std::move(screen)), resize_canvas_(std::move(resize_canvas)), area_(area) {}

bool picture_view::store(const mec_pack& canvas) {
    const os::extent size{canvas.format.width, canvas.format.height};
    const std::scoped_lock held(mutex_);
    if (!bitmap_ || size != bitmap_size_) {
        bitmap_ = size.width > 0 && size.height > 0 ? screen_->create_bitmap(size) : nullptr;
        bitmap_size_ = size;
    }
    if (!bitmap_) {
        JME_ERR("jmex_on_pack(width[%d], height[%d]) failed when create bitmap.", size.width, size.height);
        return false;
    }
    copy_rows(canvas, bitmap_->pixels());
    if (window_) present();
    return !window_;
}

// The engine composes no more than 1920x1280, so a larger screen has a border.
void picture_view::present() {
    const int32_t width = std::min(bitmap_size_.width, window_size_.width);
    const int32_t height = std::min(bitmap_size_.height, window_size_.height);
    window_->present(*bitmap_, {(window_size_.width - width) / 2, (window_size_.height - height) / 2, width, height});
}

void picture_view::paint(os::surface* target) {
    const std::scoped_lock held(mutex_);
    if (!bitmap_) return;
    if (window_) {
        present();
    } else if (target && area_.width > 0 && area_.height > 0) {
        bitmap_->draw(*target, area_);
    }
}

bool picture_view::fullscreen_enter() {
    if (window_ || entering_) return true;
    const os::extent screen = screen_->screen_size();
    const os::extent size{screen.width & ~1, screen.height & ~1};

    // A window system may deliver messages while it creates and shows a window.
    entering_ = true;
    std::string step;
    std::unique_ptr<os::fullscreen_window> window = screen_->create_fullscreen_window(
        size, [this](os::window_message id) { msg_handle({id}); }, step);
    if (window) window->show();
    entering_ = false;

    if (!window || !resize_canvas_(size)) {
        JME_ERR("jmex__fullscreen_enter() failed when %s.", window ? "mec_ctrl()" : step.c_str());
        return false;
    }
    const std::scoped_lock held(mutex_);
    window_ = std::move(window);
    window_size_ = size;
    if (bitmap_) present();
    return true;
}

void picture_view::fullscreen_exit() {
    if (!window_) return;
    std::unique_lock held(mutex_);
    const std::unique_ptr<os::fullscreen_window> leaving = std::move(window_);
    held.unlock();
    if (!resize_canvas_(canvas_size_of(area_))) JME_ERR("picture_view::fullscreen_exit() failed when mec_ctrl().");
}

void picture_view::toggle_fullscreen() {
    if (window_) {
        fullscreen_exit();
    } else {
        fullscreen_enter();
    }
}

void picture_view::msg_handle(const jmex_msg& message) {
    using enum os::window_message;
    switch (message.id) {
        case paint: this->paint(message.target); break;
        case escape:
            clicks_.reset();
            fullscreen_exit();
            break;
        case button_down: clicks_.press(tick_ms32()); break;
        case button_up:
            if (clicks_.release(tick_ms32())) toggle_fullscreen();
            break;
        case double_click:
            clicks_.reset();
            toggle_fullscreen();
            break;
    }
}

}  // namespace jme

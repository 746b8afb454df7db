#include "platforms/virtual/screen.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "jcore/sys/jevent.h"

namespace jme {
namespace {

class unseen_desktop final : public os::desktop {
public:
    explicit unseen_desktop(os::extent screen) : screen_(screen) {}

    os::extent screen_size() override { return screen_; }
    std::unique_ptr<os::window> open(os::window_request, std::string&) override {
        return std::make_unique<unseen_window>();
    }
    void dispatch(uint32_t timeout_ms) override { jevent_wait(woken_, timeout_ms); }
    void wake() override { jevent_set(woken_); }

private:
    struct unseen_window final : os::window {
        void show(std::span<const uint8_t>, os::extent) override {}
    };

    const os::extent screen_;
    jevent_obj woken_;
};

}  // namespace

void memory_picture::draw(os::surface& target, const os::rectangle& area) const {
    auto& other = static_cast<memory_picture&>(target);
    const int32_t left = std::max(area.left, 0);
    const int32_t right = std::min(area.left + std::min(area.width, size_.width), other.size_.width);
    const int32_t bottom = std::min(area.top + std::min(area.height, size_.height), other.size_.height);
    if (right <= left) return;

    const auto offset = [](os::extent size, int32_t x, int32_t y) {
        return (size.height - 1 - y) * row_size(size.width) + x * pixel_size;
    };
    for (int32_t y = std::max(area.top, 0); y < bottom; ++y) {
        std::copy_n(&pixels_[offset(size_, left - area.left, y - area.top)], (right - left) * pixel_size,
                    &other.pixels_[offset(other.size_, left, y)]);
    }
}

byte_vector memory_picture::bmp_file() const {
    constexpr uint32_t file_header_size = 14;
    constexpr uint32_t info_header_size = 40;
    constexpr uint32_t pixels_offset = file_header_size + info_header_size;

    byte_vector file;
    byte_writer out(file);
    out.text("BM").le32(pixels_offset + static_cast<uint32_t>(pixels_.size())).le32(0).le32(pixels_offset);
    out.le32(info_header_size).le32(size_.width).le32(size_.height).le16(1).le16(8 * pixel_size);
    out.zeros(pixels_offset - out.size()).put(pixels_);
    return file;
}

class memory_screen::cover final : public os::fullscreen_window {
public:
    cover(memory_screen& screen, std::unique_ptr<os::window> window, os::extent size)
        : screen_(screen), window_(std::move(window)), picture_(size) {
        screen_.cover_ = this;
    }
    cover(const cover&) = delete;
    cover& operator=(const cover&) = delete;
    ~cover() override { screen_.cover_ = nullptr; }

    void show() override {
        const std::scoped_lock held(mutex_);
        picture_.show_in(*window_);
    }

    void present(const os::bitmap& picture, const os::rectangle& area) override {
        const std::scoped_lock held(mutex_);
        if (std::exchange(area_, area) != area) std::ranges::fill(picture_.pixels(), uint8_t{0});
        picture.draw(picture_, area);
        changed_ = true;
        screen_.desktop_.wake();
    }

    void flush() {
        const std::scoped_lock held(mutex_);
        if (std::exchange(changed_, false)) picture_.show_in(*window_);
    }

    memory_picture picture() {
        const std::scoped_lock held(mutex_);
        return picture_;
    }

private:
    memory_screen& screen_;
    const std::unique_ptr<os::window> window_;
    std::mutex mutex_;
    memory_picture picture_;
    os::rectangle area_;
    bool changed_ = false;
};

std::unique_ptr<os::bitmap> memory_screen::create_bitmap(os::extent size) {
    return std::make_unique<memory_picture>(size);
}

std::unique_ptr<os::fullscreen_window> memory_screen::create_fullscreen_window(
    os::extent size, std::function<void(os::window_message)> on_message, std::string& error) {
    os::window_listener listener{.on_message = on_message,
                                 .on_close = [on_message] { on_message(os::window_message::escape); }};
    std::string reason = "the screen is taken";
    std::unique_ptr<os::window> window =
        cover_ ? nullptr : desktop_.open({"jmex_fullscreen", size, true, std::move(listener)}, reason);
    if (window) return std::make_unique<cover>(*this, std::move(window), size);
    error = "CreateWindow (" + reason + ')';
    return nullptr;
}

void memory_screen::flush() {
    if (cover_) cover_->flush();
}

std::optional<memory_picture> memory_screen::fullscreen_picture() const {
    return cover_ ? std::optional(cover_->picture()) : std::nullopt;
}

std::unique_ptr<os::desktop> offscreen_desktop(os::extent screen) {
    return std::make_unique<unseen_desktop>(screen);
}

}  // namespace jme

// A screen that is painted in memory, and a desktop for machines without a display.
#pragma once

#include <memory>
#include <optional>

#include "jcore/container/bytes.h"
#include "platforms/api/desktop.h"
#include "platforms/api/screen.h"

namespace jme {

/// The bitmap and the surface of `memory_screen`. It starts black.
class memory_picture final : public os::bitmap, public os::surface {
public:
    explicit memory_picture(os::extent size) : size_(size), pixels_(row_size(size.width) * size.height) {}

    os::extent size() const { return size_; }
    std::span<uint8_t> pixels() override { return pixels_; }
    void draw(os::surface& target, const os::rectangle& area) const override;

    void show_in(os::window& window) const { window.show(pixels_, size_); }
    byte_vector bmp_file() const;

private:
    os::extent size_;
    byte_vector pixels_;
};

/// Its full-screen window is one of `desktop`, which must outlive it. It has one such window at a time.
class memory_screen final : public os::screen_driver {
public:
    explicit memory_screen(os::desktop& desktop) : desktop_(desktop) {}

    std::unique_ptr<os::bitmap> create_bitmap(os::extent size) override;
    os::extent screen_size() override { return desktop_.screen_size(); }
    std::unique_ptr<os::fullscreen_window> create_fullscreen_window(os::extent size,
                                                                    std::function<void(os::window_message)> on_message,
                                                                    std::string& error) override;

    /// Only the desktop's thread may touch a window, so a presented picture wakes it and waits for this call.
    void flush();

    /// What the full-screen window holds, while there is one.
    std::optional<memory_picture> fullscreen_picture() const;

private:
    class cover;

    os::desktop& desktop_;
    cover* cover_ = nullptr;
};

/// Nobody sees or touches its windows.
std::unique_ptr<os::desktop> offscreen_desktop(os::extent screen = {1920, 1080});

}  // namespace jme

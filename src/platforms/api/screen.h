// Showing pictures: a bitmap that is copied onto a host's surface, and a window that covers the screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace jme::os {

struct extent {
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const extent&) const = default;
};

struct rectangle {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const rectangle&) const = default;
};

/// What the user or the system does to a window. The button is the left one.
enum class window_message { paint, escape, button_down, button_up, double_click };

/// What a host paints on: a device context on Windows. Each screen driver derives its own, and is given no other.
class surface {
protected:
    ~surface() = default;
};

/// Pixels of three bytes (blue, green, red), the bottom row first. Any thread may use it, one at a time.
class bitmap {
public:
    virtual ~bitmap() = default;

    static constexpr size_t pixel_size = 3;
    static constexpr size_t row_size(int32_t width) {
        return (static_cast<size_t>(width) * pixel_size + 3) & ~size_t{3};
    }

    /// All rows, for writing. No earlier `draw` still reads them.
    virtual std::span<uint8_t> pixels() = 0;

    /// Copies as much of the picture's top left as fits into `area`, unscaled.
    virtual void draw(surface& target, const rectangle& area) const = 0;
};

/// A topmost window without a frame at the screen's top left. It belongs to the thread that created it, which may
/// destroy it from inside its own message handler. No message is delivered once the destructor has begun.
class fullscreen_window {
public:
    virtual ~fullscreen_window() = default;

    /// Makes it visible, black, and gives it the keyboard.
    virtual void show() = 0;

    /// Draws a bitmap of the same driver into `area` and makes the rest black. Any thread may call this, one at a time;
    /// it neither delivers a message nor waits for the window's thread.
    virtual void present(const bitmap& picture, const rectangle& area) = 0;
};

class screen_driver {
public:
    virtual ~screen_driver() = default;

    /// Any thread. Null on failure.
    virtual std::unique_ptr<bitmap> create_bitmap(extent size) = 0;

    virtual extent screen_size() = 0;

    /// A window that is still hidden. Null on failure, with `error` naming the step ("CreateWindow", "GetDC()").
    virtual std::unique_ptr<fullscreen_window> create_fullscreen_window(extent size,
                                                                        std::function<void(window_message)> on_message,
                                                                        std::string& error) = 0;
};

}  // namespace jme::os

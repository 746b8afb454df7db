// Windows and an event loop, for a host that has no browser to give it those. One thread uses them, but for `wake`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platforms/api/screen.h"

namespace jme::os {

/// Called from `dispatch`. Each may destroy the window.
struct window_listener {
    std::function<void(window_message message)> on_message;
    std::function<void(extent size)> on_resize;
    std::function<void()> on_close;  ///< the user asks for it; the window stays
};

struct window_request {
    std::string title;
    extent size;
    bool covers_screen = false;
    window_listener listener;
};

class window {
public:
    virtual ~window() = default;

    /// Shows pixels that are laid out as in a `bitmap`. The first call makes the window visible.
    virtual void show(std::span<const uint8_t> pixels, extent size) = 0;
};

/// Outlives its windows.
class desktop {
public:
    virtual ~desktop() = default;

    virtual extent screen_size() = 0;

    /// Null on failure, with the system's reason in `error`.
    virtual std::unique_ptr<window> open(window_request request, std::string& error) = 0;

    /// Waits for something to happen, but no longer than the time-out, and tells the windows' listeners.
    virtual void dispatch(uint32_t timeout_ms) = 0;

    /// Ends the current or the next wait. Any thread.
    virtual void wake() = 0;
};

/// Null where there is no display. A process has one at a time.
std::unique_ptr<desktop> system_desktop();

}  // namespace jme::os

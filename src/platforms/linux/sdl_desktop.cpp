// Windows through SDL2, painted without a graphics driver.
#include <SDL.h>

#include <atomic>
#include <map>

#include "platforms/api/desktop.h"
#include "platforms/api/system.h"

namespace jme::os {
namespace {

using listener_table = std::map<uint32_t, window_listener>;

class sdl_window final : public window {
public:
    sdl_window(SDL_Window* handle, listener_table& listeners) : handle_(handle), listeners_(listeners) {}
    sdl_window(const sdl_window&) = delete;
    sdl_window& operator=(const sdl_window&) = delete;

    ~sdl_window() override {
        listeners_.erase(SDL_GetWindowID(handle_));
        SDL_DestroyWindow(handle_);
    }

    void show(std::span<const uint8_t> pixels, extent size) override {
        SDL_ShowWindow(handle_);
        SDL_Surface* const screen = SDL_GetWindowSurface(handle_);
        if (!screen) return;

        // SDL has no bottom-up pictures, so each row is converted as one of its own.
        const size_t row_size = bitmap::row_size(size.width);
        auto* const target = static_cast<uint8_t*>(screen->pixels);
        for (int y = 0; y < std::min(size.height, screen->h); ++y) {
            SDL_ConvertPixels(std::min(size.width, screen->w), 1, SDL_PIXELFORMAT_BGR24,
                              &pixels[(size.height - 1 - y) * row_size], static_cast<int>(row_size),
                              screen->format->format, target + ptrdiff_t{y} * screen->pitch, screen->pitch);
        }
        SDL_UpdateWindowSurface(handle_);
    }

private:
    SDL_Window* const handle_;
    listener_table& listeners_;
};

class sdl_desktop final : public desktop {
public:
    ~sdl_desktop() override { SDL_Quit(); }

    extent screen_size() override {
        SDL_Rect bounds{};
        SDL_GetDisplayBounds(0, &bounds);
        return {bounds.w, bounds.h};
    }

    std::unique_ptr<window> open(window_request request, std::string& error) override {
        constexpr uint32_t covering = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP;
        const uint32_t style = request.covers_screen ? covering : uint32_t{SDL_WINDOW_RESIZABLE};
        SDL_Window* const handle =
            SDL_CreateWindow(request.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             request.size.width, request.size.height, style | SDL_WINDOW_HIDDEN);
        if (!handle) {
            error = SDL_GetError();
            return nullptr;
        }
        listeners_[SDL_GetWindowID(handle)] = std::move(request.listener);
        return std::make_unique<sdl_window>(handle, listeners_);
    }

    void dispatch(uint32_t timeout_ms) override {
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, static_cast<int>(timeout_ms))) return;
        do {
            deliver(event);
        } while (SDL_PollEvent(&event));
    }

    void wake() override {
        if (woken_.exchange(true)) return;
        SDL_Event event{.type = SDL_USEREVENT};
        if (SDL_PushEvent(&event) != 1) woken_ = false;
    }

private:
    /// Calls a copy, since the listener may destroy its window.
    template <class Callback, class... Arguments>
    void tell(uint32_t window_id, Callback window_listener::*member, Arguments... arguments) {
        const auto found = listeners_.find(window_id);
        if (found == listeners_.end()) return;
        if (const Callback callback = found->second.*member) callback(arguments...);
    }

    void send(uint32_t window_id, window_message message) { tell(window_id, &window_listener::on_message, message); }

    void deliver(const SDL_Event& event) {
        using enum window_message;
        switch (event.type) {
            case SDL_USEREVENT: woken_ = false; break;
            case SDL_WINDOWEVENT: deliver(event.window); break;
            case SDL_KEYDOWN:
                if (event.key.keysym.sym == SDLK_ESCAPE) send(event.key.windowID, escape);
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    send(event.button.windowID, event.button.state == SDL_PRESSED ? button_down : button_up);
                }
                break;
            default: break;
        }
    }

    void deliver(const SDL_WindowEvent& event) {
        switch (event.event) {
            case SDL_WINDOWEVENT_EXPOSED: send(event.windowID, window_message::paint); break;
            case SDL_WINDOWEVENT_CLOSE: tell(event.windowID, &window_listener::on_close); break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                tell(event.windowID, &window_listener::on_resize, extent{event.data1, event.data2});
                break;
            default: break;
        }
    }

    listener_table listeners_;
    std::atomic<bool> woken_ = false;
};

}  // namespace

std::unique_ptr<desktop> system_desktop() {
    // Without this test SDL would take over the console, or make up a display.
    const auto is_set = [](const char* name) { return !environment(name).value_or("").empty(); };
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY")) return nullptr;

    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return nullptr;
    if (std::string_view(SDL_GetCurrentVideoDriver()) == "x11") SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return std::make_unique<sdl_desktop>();
}

}  // namespace jme::os

#include "gdi_screen.h"

#include <algorithm>

namespace jme::os {
namespace {

constexpr wchar_t window_class[] = L"jmex_fullscreen";

HINSTANCE own_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &module);
    return module;
}

/// A DIB section selected into a memory DC of its own, which is what BitBlt copies from.
class dib_bitmap final : public bitmap {
public:
    dib_bitmap(HDC memory, HBITMAP dib, uint8_t* bits, extent size)
        : memory_(memory), dib_(dib), previous_(SelectObject(memory, dib)), bits_(bits), size_(size) {}

    ~dib_bitmap() override {
        SelectObject(memory_, previous_);
        DeleteDC(memory_);
        DeleteObject(dib_);
    }

    std::span<uint8_t> pixels() override {
        // GDI batches its calls, so a draw may still be reading the section.
        GdiFlush();
        return {bits_, row_size(size_.width) * static_cast<size_t>(size_.height)};
    }

    void draw(surface& target, const rectangle& area) const override {
        copy_to(static_cast<gdi_surface&>(target).dc(), area);
    }

    void copy_to(HDC target, const rectangle& area) const {
        BitBlt(target, area.left, area.top, std::min(area.width, size_.width), std::min(area.height, size_.height),
               memory_, 0, 0, SRCCOPY);
    }

private:
    HDC memory_;
    HBITMAP dib_;
    HGDIOBJ previous_;
    uint8_t* bits_;
    extent size_;
};

class gdi_window final : public fullscreen_window {
public:
    gdi_window(extent size, std::function<void(window_message)> on_message)
        : size_(size), on_message_(std::move(on_message)) {}

    ~gdi_window() override {
        if (!window_) return;
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        if (dc_) ReleaseDC(window_, dc_);
        DestroyWindow(window_);
        // A class that outlives the module would keep a dangling window procedure.
        UnregisterClassW(window_class, own_module());
    }

    bool create(std::string& error) {
        const WNDCLASSEXW description{.cbSize = sizeof(WNDCLASSEXW),
                                      .style = CS_DBLCLKS | CS_OWNDC,
                                      .lpfnWndProc = procedure,
                                      .hInstance = own_module(),
                                      .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                                      .hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)),
                                      .lpszClassName = window_class};
        RegisterClassExW(&description);  // fails harmlessly when an earlier window registered it
        window_ = CreateWindowExW(0, window_class, L"", WS_POPUP, 0, 0, size_.width, size_.height, nullptr, nullptr,
                                  own_module(), this);
        if (!window_) {
            error = "CreateWindow";
            return false;
        }
        dc_ = GetDC(window_);
        if (!dc_) {
            error = "GetDC()";
            return false;
        }
        return true;
    }

    void show() override {
        ShowWindow(window_, SW_SHOW);
        SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(window_);
        SetFocus(window_);
        UpdateWindow(window_);
    }

    void present(const bitmap& picture, const rectangle& area) override {
        static_cast<const dib_bitmap&>(picture).copy_to(dc_, area);
        const int32_t right = area.left + area.width;
        const int32_t bottom = area.top + area.height;
        PatBlt(dc_, 0, 0, size_.width, area.top, BLACKNESS);
        PatBlt(dc_, 0, bottom, size_.width, size_.height - bottom, BLACKNESS);
        PatBlt(dc_, 0, area.top, area.left, area.height, BLACKNESS);
        PatBlt(dc_, right, area.top, size_.width - right, area.height, BLACKNESS);
        GdiFlush();
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
        }
        auto* self = reinterpret_cast<gdi_window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);

        // The handler may destroy this object, so it is the last use of `self`.
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT paint;
                BeginPaint(window, &paint);
                EndPaint(window, &paint);
                self->on_message_(window_message::paint);
                return 0;
            }
            case WM_KEYDOWN:
                if (wparam != VK_ESCAPE) break;
                self->on_message_(window_message::escape);
                return 0;
            case WM_LBUTTONDOWN: self->on_message_(window_message::button_down); return 0;
            case WM_LBUTTONUP: self->on_message_(window_message::button_up); return 0;
            case WM_LBUTTONDBLCLK: self->on_message_(window_message::double_click); return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    const extent size_;
    const std::function<void(window_message)> on_message_;
    HWND window_ = nullptr;
    HDC dc_ = nullptr;
};

class gdi_screen final : public screen_driver {
public:
    std::unique_ptr<bitmap> create_bitmap(extent size) override {
        HDC memory = CreateCompatibleDC(nullptr);
        if (!memory) return nullptr;
        BITMAPINFO info{};
        info.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                          .biWidth = size.width,
                          .biHeight = size.height,  // positive: the bottom row first
                          .biPlanes = 1,
                          .biBitCount = 24,
                          .biCompression = BI_RGB};
        void* bits = nullptr;
        HBITMAP dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!dib) {
            DeleteDC(memory);
            return nullptr;
        }
        SetMapMode(memory, MM_TEXT);
        return std::make_unique<dib_bitmap>(memory, dib, static_cast<uint8_t*>(bits), size);
    }

    extent screen_size() override { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

    std::unique_ptr<fullscreen_window> create_fullscreen_window(extent size,
                                                                std::function<void(window_message)> on_message,
                                                                std::string& error) override {
        auto window = std::make_unique<gdi_window>(size, std::move(on_message));
        if (!window->create(error)) return nullptr;
        return window;
    }
};

}  // namespace

std::shared_ptr<screen_driver> gdi_screen_driver() {
    return std::make_shared<gdi_screen>();
}

}  // namespace jme::os

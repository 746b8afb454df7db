// The control's own window: a child of the container's window in windowed activation, a message-only one in
// windowless activation. Either takes the redraws that engine threads post.
#include "jme_ieCtl.h"

namespace jme::ie {
namespace {

constexpr wchar_t window_class[] = L"jme_ie_control";

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    } else if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    }
    auto* control = reinterpret_cast<Cjme_ieCtrl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!control) return DefWindowProcW(window, message, wparam, lparam);

    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            if (HDC dc = BeginPaint(window, &paint)) control->on_paint(dc);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND: return 1;  // the picture covers the window
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_MOUSEMOVE: control->on_mouse(message); return 0;
        case control_redraw_message: control->on_posted(wparam != 0); return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

HWND create_control_window(Cjme_ieCtrl& control, HWND parent, const RECT& position, bool visible) {
    const WNDCLASSEXW description{.cbSize = sizeof(WNDCLASSEXW),
                                  .style = CS_DBLCLKS,
                                  .lpfnWndProc = procedure,
                                  .hInstance = module_instance(),
                                  .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                                  .lpszClassName = window_class};
    RegisterClassExW(&description);  // fails harmlessly for every control after the first
    if (!visible || !parent) {
        return CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_instance(), &control);
    }
    return CreateWindowExW(0, window_class, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, position.left, position.top,
                           position.right - position.left, position.bottom - position.top, parent, nullptr,
                           module_instance(), &control);
}

void unregister_control_window_class() {
    UnregisterClassW(window_class, module_instance());
}

}  // namespace jme::ie

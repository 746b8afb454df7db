#include "test_container.h"

#include <thread>

namespace jme::test {
namespace {

constexpr wchar_t window_class[] = L"jme_test_container";

std::string utf8(const wchar_t* text, unsigned length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

test_container::test_container(std::map<std::wstring, std::wstring> parameters, RECT position, bool windowless_site)
    : parameters_(std::move(parameters)),
      position_(position),
      windowless_site_(windowless_site),
      document_(fake_document_create(L"http://127.0.0.1/page.html", record, this)) {
    const WNDCLASSEXW description{.cbSize = sizeof(WNDCLASSEXW),
                                  .lpfnWndProc = DefWindowProcW,
                                  .hInstance = GetModuleHandleW(nullptr),
                                  .hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)),
                                  .lpszClassName = window_class};
    RegisterClassExW(&description);
    window_ = CreateWindowExW(0, window_class, L"jme test container", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              position.right + 40, position.bottom + 60, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
}

test_container::~test_container() {
    DestroyWindow(window_);
}

bool test_container::has_script(std::string_view part) const {
    for (const std::string& script : scripts_) {
        if (script.find(part) != std::string::npos) return true;
    }
    return false;
}

void test_container::record(void* self, const wchar_t* code, unsigned length) {
    static_cast<test_container*>(self)->scripts_.push_back(utf8(code, length));
}

bool test_container::pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

HRESULT test_container::QueryInterface(REFIID iid, void** out) {
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
        *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite) || IsEqualIID(iid, IID_IOleWindow)) {
        *out = static_cast<IOleInPlaceSite*>(this);
    } else if (windowless_site_ &&
               (IsEqualIID(iid, IID_IOleInPlaceSiteWindowless) || IsEqualIID(iid, IID_IOleInPlaceSiteEx))) {
        *out = static_cast<IOleInPlaceSiteWindowless*>(this);
    } else if (IsEqualIID(iid, IID_IOleContainer)) {
        *out = static_cast<IOleContainer*>(this);
    } else if (IsEqualIID(iid, IID_IPropertyBag)) {
        *out = static_cast<IPropertyBag*>(this);
    } else if (IsEqualIID(iid, IID_IHTMLDocument2)) {
        return document_->QueryInterface(iid, out);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT test_container::GetContainer(IOleContainer** container) {
    *container = this;
    AddRef();
    return S_OK;
}

HRESULT test_container::GetWindow(HWND* window) {
    *window = window_;
    return S_OK;
}

HRESULT test_container::OnInPlaceActivate() {
    activation = 1;
    return S_OK;
}

HRESULT test_container::OnInPlaceActivateEx(BOOL* no_redraw, DWORD flags) {
    if (no_redraw) *no_redraw = FALSE;
    activation = (flags & ACTIVATE_WINDOWLESS) ? 2 : 1;
    return S_OK;
}

HRESULT test_container::OnInPlaceDeactivate() {
    activation = 0;
    return S_OK;
}

HRESULT test_container::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, LPRECT position,
                                         LPRECT clip, LPOLEINPLACEFRAMEINFO info) {
    *frame = nullptr;
    *document = nullptr;
    *position = position_;
    *clip = position_;
    info->fMDIApp = FALSE;
    info->hwndFrame = window_;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
}

HRESULT test_container::InvalidateRect(LPCRECT, BOOL) {
    invalidated = true;
    return S_OK;
}

HRESULT test_container::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
    const auto found = parameters_.find(name);
    if (found == parameters_.end()) return E_INVALIDARG;
    VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringLen(found->second.data(), static_cast<UINT>(found->second.size()));
    return S_OK;
}

}  // namespace jme::test

/*
 * Drives one control through its COM interfaces and gives it a bitmap to draw on. The constructor
 * obtains the object from the class factory, loads its parameters and activates it, in that order.
 * Script calls pack their arguments into VARIANTs and pass through invoke, which looks up the
 * method by name and frees the arguments. A test_picture supplies the DC for draw, and its pixels
 * are then read straight from memory.
 */
#include "control_client.h"

#include <algorithm>
#include <stdexcept>

#include "jme_ie_idl.h"
#include "platforms/win32-x86/win32.h"

namespace jme::test {

control_client::control_client(test_container& container) {
    os::com_ptr<IClassFactory> factory;
    if (FAILED(DllGetClassObject(CLSID_jme_ie, IID_IClassFactory, factory.put_void()))) {
        throw std::runtime_error("no class factory");
    }
    if (FAILED(factory->CreateInstance(nullptr, IID_IOleObject, object_.put_void()))) {
        throw std::runtime_error("no control");
    }

    DWORD status = 0;
    object_->GetMiscStatus(DVASPECT_CONTENT, &status);
    // A control with this flag expects its site before any other initialisation, so this comes
    // ahead of Load.
    if (status & OLEMISC_SETCLIENTSITEFIRST) object_->SetClientSite(&container);
    if (const auto persist = object_.query<IPersistPropertyBag>(IID_IPersistPropertyBag)) {
        persist->Load(&container, nullptr);
    }
    RECT position = container.position();
    // The result is kept rather than thrown, so that a test can assert on it.
    activated_ = object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &container, 0, container.window(), &position);
}

void control_client::release() {
    // The destructor calls this too, so a second call must do nothing.
    if (!object_) return;
    object_->Close(OLECLOSE_NOSAVE);
    object_->SetClientSite(nullptr);
    object_.reset();
}

// Takes over the contents of the arguments and leaves the array reversed and cleared. The result
// stays VT_EMPTY if the name is unknown; otherwise the caller owns what it holds.
VARIANT control_client::invoke(const wchar_t* name, VARIANT* arguments, UINT count) {
    const auto dispatch = object_.query<IDispatch>(IID_IDispatch);
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    VARIANT result;
    VariantInit(&result);
    if (dispatch && SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
        // The last argument comes first.
        std::reverse(arguments, arguments + count);
        DISPPARAMS params{arguments, nullptr, count, 0};
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
    // Runs even when no call was made, since the BSTRs from text_argument have no other owner.
    for (UINT i = 0; i < count; ++i) VariantClear(&arguments[i]);
    return result;
}

namespace {

VARIANT text_argument(const std::string& text) {
    VARIANT value;
    value.vt = VT_BSTR;
    const std::wstring copy = os::to_wide(text);
    value.bstrVal = SysAllocStringLen(copy.data(), static_cast<UINT>(copy.size()));
    return value;
}

VARIANT integer_argument(int number) {
    VARIANT value;
    value.vt = VT_I4;
    value.lVal = number;
    return value;
}

}  // namespace

std::string control_client::ctrl(int chl_id, const std::string& method, const std::string& params) {
    VARIANT arguments[] = {integer_argument(chl_id), text_argument(method), text_argument(params)};
    VARIANT result = invoke(L"ctrl", arguments, 3);
    // The length comes from the BSTR itself, so embedded nulls survive.
    std::string reply = result.vt == VT_BSTR ? os::from_wide({result.bstrVal, SysStringLen(result.bstrVal)}) : "(none)";
    VariantClear(&result);
    return reply;
}

int control_client::chl_create(const std::string& params) {
    VARIANT arguments[] = {text_argument(params)};
    const VARIANT result = invoke(L"chl_create", arguments, 1);
    // -100 marks a missing integer reply, distinct from the -1 the control returns for a refused
    // request.
    return result.vt == VT_I4 ? result.lVal : -100;
}

int control_client::chl_destroy(int chl_id) {
    VARIANT arguments[] = {integer_argument(chl_id)};
    const VARIANT result = invoke(L"chl_destroy", arguments, 1);
    return result.vt == VT_I4 ? result.lVal : -100;
}

HRESULT control_client::draw(HDC dc, const RECT& bounds) {
    const auto view = object_.query<IViewObject>(IID_IViewObject);
    if (!view) return E_NOINTERFACE;
    const RECTL area{bounds.left, bounds.top, bounds.right, bounds.bottom};
    return view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &area, nullptr, nullptr, 0);
}

void control_client::double_click() {
    const auto windowless = object_.query<IOleInPlaceObjectWindowless>(IID_IOleInPlaceObjectWindowless);
    if (!windowless) return;
    HWND window = nullptr;
    if (SUCCEEDED(windowless->GetWindow(&window)) && window) {
        // SendMessageW returns only once the window has handled the click, so its effects can be
        // checked straight afterwards.
        SendMessageW(window, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(10, 10));
    } else {
        LRESULT result = 0;
        windowless->OnWindowMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(30, 20), &result);
    }
}

test_picture::test_picture(int width, int height)
    : width_(width), height_(height), stride_((static_cast<size_t>(width) * 3 + 3) & ~size_t{3}) {
    BITMAPINFO info{};
    // The negative height puts the top row first in memory, as pixel() assumes. Rows are padded to
    // four bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3 gives a stride of 16.
    info.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                      .biWidth = width,
                      .biHeight = -height,
                      .biPlanes = 1,
                      .biBitCount = 24,
                      .biCompression = BI_RGB};
    dc_ = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<uint8_t*>(bits);
    previous_ = SelectObject(dc_, bitmap_);
}

test_picture::~test_picture() {
    // A bitmap cannot be deleted while selected into a DC, so the old one goes back first.
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
    DeleteObject(bitmap_);
}

bool test_picture::shows_pattern(const RECT& area) const {
    // GDI may batch drawing calls; they must finish before the bits are read directly.
    GdiFlush();
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    int coloured = 0;
    int grey = 0;
    int darkest = 255;
    int brightest = 0;
    for (int x = area.left; x < area.right; ++x) {
        // Samples one row in each part: for an area 360 high, row 120 for the bars and row 300 for
        // the ramp.
        const uint8_t* bar = pixel(x, area.top + height / 3);
        if (std::max({bar[0], bar[1], bar[2]}) - std::min({bar[0], bar[1], bar[2]}) > 60) ++coloured;
        const uint8_t* ramp = pixel(x, area.top + height * 5 / 6);
        if (std::max({ramp[0], ramp[1], ramp[2]}) - std::min({ramp[0], ramp[1], ramp[2]}) < 24) ++grey;
        darkest = std::min<int>(darkest, ramp[1]);
        brightest = std::max<int>(brightest, ramp[1]);
    }
    // The margins tolerate scaling and colour conversion. At a width of 640, over 320 bar pixels
    // must be coloured and over 576 ramp pixels near grey, and the ramp must reach both dark and
    // bright, which a flat grey fill would not.
    return coloured > width / 2 && grey > width * 9 / 10 && darkest < 64 && brightest > 192;
}

}  // namespace jme::test

#include "jme_ieCtl.h"

#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "platforms/win32-x86/gdi_screen.h"
#include "platforms/win32-x86/win32.h"
#include "resource.h"

JME_LOG_TAG("app.media.jme_ie.jme_iectl");

namespace jme::ie {
namespace {

constexpr char module_name[] = "jme_ie.ocx";
constexpr char script_language[] = "javascript";
constexpr SIZE default_size{640, 360};
constexpr LONG persisted_version = 0x10000;  // 1.0

LONG himetric_of(LONG pixels) {
    return MulDiv(pixels, 2540, 96);
}

std::wstring read_text(IPropertyBag& bag, IErrorLog* log, const wchar_t* name) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    std::wstring text;
    if (SUCCEEDED(bag.Read(name, &value, log)) && SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BSTR))) {
        text.assign(value.bstrVal, SysStringLen(value.bstrVal));
    }
    VariantClear(&value);
    return text;
}

void write_text(IPropertyBag& bag, const wchar_t* name, const std::wstring& text) {
    const bstr copy(text);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = copy.get();
    bag.Write(name, &value);
}

}  // namespace

std::span<const interface_entry<Cjme_ieCtrl>> Cjme_ieCtrl::interfaces() {
    using self = Cjme_ieCtrl;
    static constexpr std::array table{
        implements<self, IOleObject>(IID_IOleObject),
        implements<self, IOleInPlaceObjectWindowless>(IID_IOleInPlaceObjectWindowless),
        implements<self, IOleInPlaceObject, IOleInPlaceObjectWindowless>(IID_IOleInPlaceObject),
        implements<self, IOleWindow, IOleInPlaceObjectWindowless>(IID_IOleWindow),
        implements<self, IViewObject2>(IID_IViewObject2),
        implements<self, IViewObject, IViewObject2>(IID_IViewObject),
        implements<self, IPersistPropertyBag>(IID_IPersistPropertyBag),
        implements<self, IPersistStreamInit>(IID_IPersistStreamInit),
        implements<self, IPersist, IPersistPropertyBag>(IID_IPersist),
        implements<self, IOleControl>(IID_IOleControl),
        implements<self, IDispatch>(IID_IDispatch),
        implements<self, IDispatch>(DIID__Djme_ie),
        implements<self, IProvideClassInfo>(IID_IProvideClassInfo),
        implements<self, ISpecifyPropertyPages>(IID_ISpecifyPropertyPages),
    };
    return table;
}

HRESULT create_control(REFIID iid, void** out) {
    return create_object<Cjme_ieCtrl>(iid, out);
}

Cjme_ieCtrl::Cjme_ieCtrl() : extent_{himetric_of(default_size.cx), himetric_of(default_size.cy)} {}

Cjme_ieCtrl::~Cjme_ieCtrl() {
    InPlaceDeactivate();
    page_api_.close();
}

HRESULT Cjme_ieCtrl::SetClientSite(IOleClientSite* site) {
    client_site_ = com_ptr<IOleClientSite>(site);
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    *site = client_site_.get();
    if (*site) (*site)->AddRef();
    return S_OK;
}

HRESULT Cjme_ieCtrl::Close(DWORD) {
    InPlaceDeactivate();
    return S_OK;
}

HRESULT Cjme_ieCtrl::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT position) {
    switch (verb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_INPLACEACTIVATE:
        case OLEIVERB_UIACTIVATE: return activate_in_place(site ? site : client_site_.get(), parent, position);
        case OLEIVERB_HIDE: return InPlaceDeactivate();
        case OLEIVERB_PROPERTIES: {
            IUnknown* self = static_cast<IOleObject*>(this);
            CLSID page = CLSID_jme_iePropPage;
            return OleCreatePropertyFrame(parent, 0, 0, load_string(IDS_JME_IE).c_str(), 1, &self, 1, &page, 0, 0,
                                          nullptr);
        }
        default: return OLEOBJ_S_INVALIDVERB;
    }
}

HRESULT Cjme_ieCtrl::activate_in_place(IOleClientSite* site, HWND parent, LPCRECT position) {
    if (!site) return E_UNEXPECTED;
    if (!in_place_site_) {
        const com_ptr<IOleClientSite> client(site);
        if (windowless_flag_) windowless_site_ = client.query<IOleInPlaceSiteWindowless>();
        in_place_site_ =
            windowless_site_ ? com_ptr<IOleInPlaceSite>(windowless_site_.get()) : client.query<IOleInPlaceSite>();
        if (!in_place_site_) return E_NOINTERFACE;
        if (in_place_site_->CanInPlaceActivate() != S_OK) {
            in_place_site_.reset();
            windowless_site_.reset();
            return E_FAIL;
        }
        windowless_active_ = windowless_site_ && windowless_site_->CanWindowlessActivate() == S_OK;
        if (windowless_active_) {
            BOOL no_redraw = FALSE;
            windowless_site_->OnInPlaceActivateEx(&no_redraw, ACTIVATE_WINDOWLESS);
        } else {
            in_place_site_->OnInPlaceActivate();
        }

        com_ptr<IOleInPlaceFrame> frame;
        com_ptr<IOleInPlaceUIWindow> document_window;
        OLEINPLACEFRAMEINFO frame_info{.cb = sizeof(OLEINPLACEFRAMEINFO)};
        if (FAILED(in_place_site_->GetWindowContext(frame.put(), document_window.put(), &position_, &clip_,
                                                    &frame_info))) {
            position_ = clip_ = position ? *position : RECT{};
        }
        if (position) position_ = *position;
        if (FAILED(in_place_site_->GetWindow(&container_window_)) || !container_window_) container_window_ = parent;
        window_ = create_control_window(*this, container_window_, position_, !windowless_active_);
    }

    com_ptr<IOleContainer> container;
    if (SUCCEEDED(site->GetContainer(container.put()))) {
        if (!web_page_.set_document(container.query<IHTMLDocument2>())) JME_WARN("%s", web_page_.last_error().c_str());
    }
    create_page_api();
    return S_OK;
}

void Cjme_ieCtrl::create_page_api() {
    if (page_api_.active()) return;
    send_rectangle();
    const bool active = page_api_.activate(
        {.module = module_name,
         .url = web_page_.url(),
         .params = os::from_wide(jme_params_),
         .on_event = os::from_wide(jme_on_event_),
         .screen = os::gdi_screen_driver(),
         .run_script =
             [this](std::string_view script) {
                 if (!web_page_.run_script(script_language, script)) {
                     JME_TRACE("Cjme_ieCtrl[%p] cannot run a script without a document.", static_cast<void*>(this));
                 }
             },
         .redraw = [this](std::string_view reason) { redraw(reason); }});
    if (!active) {
        JME_ERR("Cjme_ieCtrl[%p]::OnActivateInPlace() failed when jmex_create().", static_cast<void*>(this));
        return;
    }
    // The start scripts run before the first draw.
    const com_ptr<IOleObject> held(this);
    page_api_.pump();
}

HRESULT Cjme_ieCtrl::InPlaceDeactivate() {
    if (!in_place_site_) return S_OK;
    if (HWND window = window_.exchange(nullptr)) DestroyWindow(window);
    if (windowless_active_) {
        windowless_site_->OnInPlaceDeactivateEx(TRUE);
    } else {
        in_place_site_->OnInPlaceDeactivate();
    }
    in_place_site_.reset();
    windowless_site_.reset();
    windowless_active_ = false;
    container_window_ = nullptr;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = windowless_active_ ? nullptr : window_.load();
    return *window ? S_OK : E_FAIL;
}

HRESULT Cjme_ieCtrl::SetObjectRects(LPCRECT position, LPCRECT clip) {
    if (!position) return E_POINTER;
    position_ = *position;
    clip_ = clip ? *clip : *position;
    if (!windowless_active_) {
        if (HWND window = window_.load()) {
            MoveWindow(window, position_.left, position_.top, position_.right - position_.left,
                       position_.bottom - position_.top, TRUE);
        }
    }
    send_rectangle();
    return S_OK;
}

// A windowless control paints in its container's coordinates, a windowed one in those of its own window.
void Cjme_ieCtrl::send_rectangle() {
    const RECT& area = windowless_active_ ? clip_ : position_;
    const LONG left = windowless_active_ ? area.left : 0;
    const LONG top = windowless_active_ ? area.top : 0;
    page_api_.set_rectangle({left, top, area.right - area.left, area.bottom - area.top});
}

HRESULT Cjme_ieCtrl::OnWindowMessage(UINT message, WPARAM, LPARAM, LRESULT* result) {
    if (result) *result = 0;
    switch (message) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_MOUSEMOVE: on_mouse(message); return S_OK;
        default: return S_FALSE;
    }
}

void Cjme_ieCtrl::on_mouse(UINT message) {
    switch (message) {
        case WM_LBUTTONDOWN: page_api_.send(os::window_message::button_down); break;
        case WM_LBUTTONUP: page_api_.send(os::window_message::button_up); break;
        case WM_LBUTTONDBLCLK: page_api_.send(os::window_message::double_click); break;
        default: break;  // the picture does not follow the pointer
    }
}

HRESULT Cjme_ieCtrl::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL, LPCRECTL,
                          BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!dc) return E_INVALIDARG;
    draw(dc);
    return S_OK;
}

void Cjme_ieCtrl::on_paint(HDC dc) {
    draw(dc);
}

// A page function run by the pump may release the control.
void Cjme_ieCtrl::draw(HDC dc) {
    const com_ptr<IOleObject> held(this);
    os::gdi_surface surface(dc);
    page_api_.draw(surface);
}

// Engine threads land here; the window brings the work to the user-interface thread.
void Cjme_ieCtrl::redraw(std::string_view reason) {
    HWND window = window_.load();
    if (!window) return;
    const bool invalidate = reason == "video";
    if (invalidate || !posted_.exchange(true)) PostMessageW(window, control_redraw_message, invalidate, 0);
}

void Cjme_ieCtrl::on_posted(bool invalidate) {
    if (!invalidate) posted_ = false;
    const com_ptr<IOleObject> held(this);
    page_api_.pump();
    if (!invalidate || !in_place_site_) return;
    if (windowless_active_) {
        windowless_site_->InvalidateRect(&position_, FALSE);
    } else if (HWND window = window_.load()) {
        InvalidateRect(window, nullptr, FALSE);
    }
}

HRESULT Cjme_ieCtrl::GetUserType(DWORD, LPOLESTR* name) {
    if (!name) return E_POINTER;
    const std::wstring text = load_string(IDS_JME_IE);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*name) return E_OUTOFMEMORY;
    lstrcpyW(*name, text.c_str());
    return S_OK;
}

HRESULT Cjme_ieCtrl::SetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!size) return E_POINTER;
    extent_ = *size;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!size) return E_POINTER;
    *size = extent_;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = control_misc_status;
    return S_OK;
}

HRESULT Cjme_ieCtrl::SetAdvise(DWORD, DWORD, IAdviseSink* sink) {
    view_sink_ = com_ptr<IAdviseSink>(sink);
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    if (aspects) *aspects = DVASPECT_CONTENT;
    if (flags) *flags = 0;
    if (sink) {
        *sink = view_sink_.get();
        if (*sink) (*sink)->AddRef();
    }
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_jme_ie;
    return S_OK;
}

HRESULT Cjme_ieCtrl::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    windowless_ = read_text(*bag, log, L"windowless");
    windowless_flag_ = CompareStringOrdinal(windowless_.c_str(), -1, L"true", -1, TRUE) == CSTR_EQUAL;
    jme_params_ = read_text(*bag, log, L"jme_params");
    jme_on_event_ = read_text(*bag, log, L"jme_on_event");
    return S_OK;
}

HRESULT Cjme_ieCtrl::Save(IPropertyBag* bag, BOOL, BOOL) {
    if (!bag) return E_POINTER;
    VARIANT version;
    VariantInit(&version);
    version.vt = VT_I4;
    version.lVal = persisted_version;
    bag->Write(L"_Version", &version);
    write_text(*bag, L"windowless", windowless_);
    write_text(*bag, L"jme_params", jme_params_);
    write_text(*bag, L"jme_on_event", jme_on_event_);
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    size->QuadPart = 0;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetControlInfo(CONTROLINFO* info) {
    if (!info) return E_POINTER;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    return type_info_of(CLSID_jme_ie, info);
}

HRESULT Cjme_ieCtrl::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 1;
    pages->pElems[0] = CLSID_jme_iePropPage;
    return S_OK;
}

}  // namespace jme::ie

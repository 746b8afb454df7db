// The ActiveX control: reads its OBJECT parameters, creates the page API at the first in-place activation, paints the
// picture and runs the queued scripts in the page on every draw, forwards the mouse and passes the three script
// methods through. All of it runs on the browser's user-interface thread; engine threads only post to its window.
#pragma once

#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <string>

#include "com.h"
#include "jme_x/page_control.h"
#include "module.h"
#include "web_page.h"

namespace jme::ie {

class Cjme_ieCtrl final
    : public com_object<Cjme_ieCtrl, IOleObject, IOleInPlaceObjectWindowless, IViewObject2, IPersistPropertyBag,
                        IPersistStreamInit, IOleControl, IDispatch, IProvideClassInfo, ISpecifyPropertyPages> {
public:
    static std::span<const interface_entry<Cjme_ieCtrl>> interfaces();

    Cjme_ieCtrl();
    ~Cjme_ieCtrl() override;

    // IOleObject
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override;
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override;
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close(DWORD save_option) override;
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent,
                                     LPCRECT position) override;
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB**) override { return OLEOBJ_E_NOVERBS; }
    HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override { return GetClassID(clsid); }
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR* name) override;
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleInPlaceObjectWindowless
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
    HRESULT STDMETHODCALLTYPE UIDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return INPLACE_E_NOTUNDOABLE; }
    HRESULT STDMETHODCALLTYPE OnWindowMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override;
    HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget**) override { return E_NOTIMPL; }

    // IViewObject2
    HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                                   BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) override;
    HRESULT STDMETHODCALLTYPE GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Freeze(DWORD, LONG, void*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unfreeze(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAdvise(DWORD, DWORD, IAdviseSink* sink) override;
    HRESULT STDMETHODCALLTYPE GetAdvise(DWORD*, DWORD*, IAdviseSink**) override;
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) override {
        return GetExtent(aspect, size);
    }

    // IPersistPropertyBag and IPersistStreamInit
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
    HRESULT STDMETHODCALLTYPE InitNew() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog* log) override;
    HRESULT STDMETHODCALLTYPE Save(IPropertyBag* bag, BOOL, BOOL) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(LPSTREAM) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Save(LPSTREAM, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override;

    // IOleControl
    HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override;
    HRESULT STDMETHODCALLTYPE OnMnemonic(MSG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL) override { return S_OK; }

    // IDispatch, as _Djme_ie
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT* wrong_argument) override;

    // IProvideClassInfo and ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;

    /// What the control's window receives. See control_window.cpp.
    void on_paint(HDC dc);
    void on_mouse(UINT message);
    void on_posted(bool invalidate);

private:
    HRESULT activate_in_place(IOleClientSite* site, HWND parent, LPCRECT position);
    void create_page_api();
    void redraw(std::string_view reason);
    void draw(HDC dc);
    void send_rectangle();
    void show_about_box();

    // The script methods of the dispatch table.
    std::string ctrl(int32_t chl_id, std::string_view method, std::string_view params);
    int32_t chl_create(std::string_view params);
    int32_t chl_destroy(int32_t chl_id);

    com_ptr<IOleClientSite> client_site_;
    com_ptr<IOleInPlaceSite> in_place_site_;
    com_ptr<IOleInPlaceSiteWindowless> windowless_site_;
    com_ptr<IAdviseSink> view_sink_;
    CWebPage web_page_;
    page_control page_api_;

    std::wstring jme_on_event_;
    std::wstring jme_params_;
    std::wstring windowless_;
    bool windowless_flag_ = false;
    bool windowless_active_ = false;

    HWND container_window_ = nullptr;
    /// The visible child window in windowed activation, else a message-only one; both take posted redraws.
    std::atomic<HWND> window_ = nullptr;
    std::atomic<bool> posted_ = false;
    RECT position_{};
    RECT clip_{};
    SIZEL extent_{};
};

/// The window of a control, or null. `visible` makes a child of `parent`; otherwise it only takes posted messages.
HWND create_control_window(Cjme_ieCtrl& control, HWND parent, const RECT& position, bool visible);

/// For the module's unloading: a class that outlives the module would keep a dangling window procedure.
void unregister_control_window_class();

/// Asks the control's window to run the script pump, and to invalidate the picture when `invalidate` is set.
inline constexpr UINT control_redraw_message = WM_APP + 1;

}  // namespace jme::ie

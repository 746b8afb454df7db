// The control's property page: a dialog without controls, titled "General".
#include <ocidl.h>
#include <olectl.h>

#include <array>

#include "com.h"
#include "module.h"
#include "resource.h"

namespace jme::ie {
namespace {

INT_PTR CALLBACK page_procedure(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

class Cjme_iePropPage final : public com_object<Cjme_iePropPage, IPropertyPage> {
public:
    static std::span<const interface_entry<Cjme_iePropPage>> interfaces() {
        static constexpr std::array table{implements<Cjme_iePropPage, IPropertyPage>(IID_IPropertyPage)};
        return table;
    }

    ~Cjme_iePropPage() override { Deactivate(); }

    HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* site) override {
        site_ = com_ptr<IPropertyPageSite>(site);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT area, BOOL) override {
        dialog_ =
            CreateDialogParamW(module_instance(), MAKEINTRESOURCEW(IDD_PROPPAGE_JME_IE), parent, page_procedure, 0);
        if (!dialog_) return E_FAIL;
        if (area) Move(area);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Deactivate() override {
        if (dialog_) DestroyWindow(dialog_);
        dialog_ = nullptr;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* info) override {
        if (!info) return E_POINTER;
        const std::wstring title = load_string(IDS_JME_IE_PPG_CAPTION);
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((title.size() + 1) * sizeof(wchar_t)));
        if (!copy) return E_OUTOFMEMORY;
        lstrcpyW(copy, title.c_str());
        *info = {.cb = sizeof(PROPPAGEINFO), .pszTitle = copy, .size = {250, 62}};
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetObjects(ULONG, IUnknown**) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE Show(UINT command) override {
        if (dialog_) ShowWindow(dialog_, command);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Move(LPCRECT area) override {
        if (!area) return E_POINTER;
        if (dialog_)
            MoveWindow(dialog_, area->left, area->top, area->right - area->left, area->bottom - area->top, TRUE);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsPageDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Help(LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }

private:
    com_ptr<IPropertyPageSite> site_;
    HWND dialog_ = nullptr;
};

}  // namespace

HRESULT create_property_page(REFIID iid, void** out) {
    return create_object<Cjme_iePropPage>(iid, out);
}

}  // namespace jme::ie

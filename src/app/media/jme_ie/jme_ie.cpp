// The module: its class factories and the exports through which COM reaches them.
#include "com.h"
#include "jme_ieCtl.h"
#include "module.h"

namespace jme::ie {
namespace {

HINSTANCE instance = nullptr;

/// Lives as long as the module; only `LockServer` counts towards unloading.
class class_factory final : public IClassFactory {
public:
    explicit class_factory(HRESULT (*create)(REFIID, void**)) : create_(create) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(iid, out);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++module_users();
        } else {
            --module_users();
        }
        return S_OK;
    }

private:
    HRESULT (*const create_)(REFIID, void**);
};

class_factory control_factory(create_control);
class_factory page_factory(create_property_page);

}  // namespace

std::atomic<long>& module_users() {
    static std::atomic<long> users = 0;
    return users;
}

HINSTANCE module_instance() {
    return instance;
}

std::wstring module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(instance, path.data(), static_cast<DWORD>(path.size()));
        if (size < path.size()) {
            path.resize(size);
            return path;
        }
        path.resize(2 * path.size());
    }
}

std::wstring load_string(UINT id) {
    const wchar_t* text = nullptr;
    const int size = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    return size > 0 ? std::wstring(text, static_cast<size_t>(size)) : std::wstring();
}

HRESULT type_info_of(REFGUID guid, ITypeInfo** info) {
    *info = nullptr;
    com_ptr<ITypeLib> library;
    const HRESULT loaded = LoadTypeLibEx(module_path().c_str(), REGKIND_NONE, library.put());
    if (FAILED(loaded)) return loaded;
    return library->GetTypeInfoOfGuid(guid, info);
}

}  // namespace jme::ie

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        jme::ie::instance = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        jme::ie::unregister_control_window_class();
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, CLSID_jme_ie)) return jme::ie::control_factory.QueryInterface(iid, out);
    if (IsEqualCLSID(clsid, jme::ie::CLSID_jme_iePropPage)) return jme::ie::page_factory.QueryInterface(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return jme::ie::module_users() == 0 ? S_OK : S_FALSE;
}

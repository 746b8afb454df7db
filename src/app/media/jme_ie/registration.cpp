// Self-registration: the type library, the two classes with their ProgIDs, and the two component categories.
#include <comcat.h>
#include <olectl.h>

#include <initializer_list>
#include <string>

#include "com.h"
#include "module.h"
#include "resource.h"

namespace jme::ie {
namespace {

constexpr LCID category_locale = 0x409;

// The system's two safety categories, which the compiler's headers do not name.
constexpr CATID CATID_SafeForScripting = {0x7dd95801, 0x9882, 0x11cf, {0x9f, 0xa9, 0x00, 0xaa, 0x00, 0x6c, 0x42, 0xc4}};
constexpr CATID CATID_SafeForInitializing = {
    0x7dd95802, 0x9882, 0x11cf, {0x9f, 0xa9, 0x00, 0xaa, 0x00, 0x6c, 0x42, 0xc4}};

struct category {
    const CATID& id;
    const wchar_t* description;
};

const category categories[] = {
    {CATID_SafeForInitializing, L"Controls safely initializable from persistent data!"},
    {CATID_SafeForScripting, L"Controls safely scriptable!"},
};

std::wstring text_of(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

bool set_value(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool delete_tree(const std::wstring& key) {
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
        return true;
    }
    return false;
}

/// The class key, its in-process server and its ProgID, both ways.
bool register_class(REFCLSID clsid, const wchar_t* prog_id, UINT name_id) {
    const std::wstring id = text_of(clsid);
    const std::wstring key = L"CLSID\\" + id;
    const std::wstring name = load_string(name_id);
    const std::wstring prog = prog_id;
    return set_value(key, nullptr, name) && set_value(key + L"\\InprocServer32", nullptr, module_path()) &&
           set_value(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
           set_value(key + L"\\ProgID", nullptr, prog) && set_value(prog, nullptr, name) &&
           set_value(prog + L"\\CLSID", nullptr, id);
}

/// What a container looks for in a control.
bool register_control_details() {
    const std::wstring key = L"CLSID\\" + text_of(CLSID_jme_ie);
    return set_value(key + L"\\Control", nullptr, L"") && set_value(key + L"\\MiscStatus", nullptr, L"0") &&
           set_value(key + L"\\MiscStatus\\1", nullptr, std::to_wstring(control_misc_status)) &&
           set_value(key + L"\\ToolboxBitmap32", nullptr, module_path() + L", " + std::to_wstring(IDB_JME_IE)) &&
           set_value(key + L"\\TypeLib", nullptr, text_of(LIBID_JME_IELib)) &&
           set_value(key + L"\\Version", nullptr,
                     std::to_wstring(type_library_major) + L"." + std::to_wstring(type_library_minor));
}

HRESULT register_categories() {
    com_ptr<ICatRegister> registry;
    HRESULT result = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                      reinterpret_cast<void**>(registry.put()));
    if (FAILED(result)) return result;
    for (const category& each : categories) {
        CATEGORYINFO info{.catid = each.id, .lcid = category_locale};
        lstrcpynW(info.szDescription, each.description, ARRAYSIZE(info.szDescription));
        CATID id = each.id;
        result = registry->RegisterCategories(1, &info);
        if (SUCCEEDED(result)) result = registry->RegisterClassImplCategories(CLSID_jme_ie, 1, &id);
        if (FAILED(result)) return result;
    }
    return S_OK;
}

void unregister_categories() {
    com_ptr<ICatRegister> registry;
    if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                reinterpret_cast<void**>(registry.put())))) {
        return;
    }
    for (const category& each : categories) {
        CATID id = each.id;
        registry->UnRegisterClassImplCategories(CLSID_jme_ie, 1, &id);
    }
}

/// The categories manager is a COM object, and regsvr32 may call without an apartment.
class apartment {
public:
    apartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~apartment() {
        if (joined_) CoUninitialize();
    }

private:
    bool joined_;
};

}  // namespace

}  // namespace jme::ie

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    using namespace jme::ie;
    const apartment joined;
    com_ptr<ITypeLib> library;
    if (FAILED(LoadTypeLibEx(module_path().c_str(), REGKIND_REGISTER, library.put()))) return SELFREG_E_TYPELIB;
    if (!register_class(CLSID_jme_ie, control_prog_id, IDS_JME_IE) || !register_control_details() ||
        !register_class(CLSID_jme_iePropPage, page_prog_id, IDS_JME_IE_PPG)) {
        return SELFREG_E_CLASS;
    }
    return register_categories();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    using namespace jme::ie;
    const apartment joined;
    unregister_categories();
    const HRESULT library = UnRegisterTypeLib(LIBID_JME_IELib, type_library_major, type_library_minor, LOCALE_NEUTRAL,
                                              sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
    if (FAILED(library)) return SELFREG_E_TYPELIB;
    bool removed = true;
    for (const auto& [clsid, prog_id] :
         {std::pair{CLSID_jme_ie, control_prog_id}, std::pair{CLSID_jme_iePropPage, page_prog_id}}) {
        removed = delete_tree(L"CLSID\\" + text_of(clsid)) && delete_tree(prog_id) && removed;
    }
    return removed ? S_OK : SELFREG_E_CLASS;
}

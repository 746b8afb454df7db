// The control's dispatch table, through which a page calls it by name, and the three methods behind it.
#include <array>

#include "jme_ieCtl.h"
#include "platforms/win32-x86/win32.h"
#include "resource.h"

namespace jme::ie {
namespace {

enum dispatch_id : DISPID { id_ctrl = 1, id_chl_create = 2, id_chl_destroy = 3, id_about_box = DISPID_ABOUTBOX };

struct dispatch_entry {
    const wchar_t* name;
    DISPID id;
    UINT arguments;
};

constexpr std::array dispatch_table{
    dispatch_entry{L"ctrl", id_ctrl, 3},
    dispatch_entry{L"chl_create", id_chl_create, 1},
    dispatch_entry{L"chl_destroy", id_chl_destroy, 1},
    dispatch_entry{L"AboutBox", id_about_box, 0},
};

/// The arguments of one call, in the order of the method's parameters.
class arguments {
public:
    explicit arguments(const DISPPARAMS& params) : params_(params) {}

    /// Converted to the parameter's type, or a failure that Invoke reports with the argument's index.
    HRESULT text(UINT index, std::string& out) {
        VARIANT value;
        VariantInit(&value);
        const HRESULT result = convert(index, VT_BSTR, value);
        if (SUCCEEDED(result)) out = os::from_wide({value.bstrVal, SysStringLen(value.bstrVal)});
        VariantClear(&value);
        return result;
    }

    HRESULT integer(UINT index, int32_t& out) {
        VARIANT value;
        VariantInit(&value);
        const HRESULT result = convert(index, VT_I4, value);
        if (SUCCEEDED(result)) out = value.lVal;
        return result;
    }

private:
    HRESULT convert(UINT index, VARTYPE type, VARIANT& value) {
        // DISPPARAMS holds the last argument first.
        VARIANT& given = params_.rgvarg[params_.cArgs - 1 - index];
        return VariantChangeType(&value, (given.vt & VT_BYREF) ? given.pvarVal : &given, 0, type);
    }

    const DISPPARAMS& params_;
};

}  // namespace

HRESULT Cjme_ieCtrl::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT Cjme_ieCtrl::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return type_info_of(DIID__Djme_ie, info);
}

HRESULT Cjme_ieCtrl::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const dispatch_entry& entry : dispatch_table) {
        if (count > 0 && CompareStringOrdinal(names[0], -1, entry.name, -1, TRUE) == CSTR_EQUAL) ids[0] = entry.id;
    }
    // The methods' parameters are not named.
    if (count == 0 || ids[0] == DISPID_UNKNOWN || count > 1) result = DISP_E_UNKNOWNNAME;
    return result;
}

HRESULT Cjme_ieCtrl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                            UINT* wrong_argument) {
    if (!params) return E_POINTER;
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    const dispatch_entry* entry = nullptr;
    for (const dispatch_entry& each : dispatch_table) {
        if (each.id == id) entry = &each;
    }
    if (!entry) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != entry->arguments) return DISP_E_BADPARAMCOUNT;

    const com_ptr<IOleObject> held(this);  // a page function run by a method may release the control
    arguments given(*params);
    HRESULT status = S_OK;
    UINT failed = 0;
    const auto check = [&](UINT index, HRESULT converted) {
        if (FAILED(converted) && SUCCEEDED(status)) {
            status = DISP_E_TYPEMISMATCH;
            failed = index;
        }
    };
    VARIANT answer;
    VariantInit(&answer);
    switch (entry->id) {
        case id_ctrl: {
            int32_t chl_id = 0;
            std::string method, text;
            check(0, given.integer(0, chl_id));
            check(1, given.text(1, method));
            check(2, given.text(2, text));
            if (FAILED(status)) break;
            const std::wstring reply = os::to_wide(ctrl(chl_id, method, text));
            answer.vt = VT_BSTR;
            answer.bstrVal = SysAllocStringLen(reply.data(), static_cast<UINT>(reply.size()));
            break;
        }
        case id_chl_create: {
            std::string text;
            check(0, given.text(0, text));
            if (FAILED(status)) break;
            answer.vt = VT_I4;
            answer.lVal = chl_create(text);
            break;
        }
        case id_chl_destroy: {
            int32_t chl_id = 0;
            check(0, given.integer(0, chl_id));
            if (FAILED(status)) break;
            answer.vt = VT_I4;
            answer.lVal = chl_destroy(chl_id);
            break;
        }
        case id_about_box: show_about_box(); break;
    }
    if (FAILED(status)) {
        if (wrong_argument) *wrong_argument = failed;
        return status;
    }
    if (result) {
        *result = answer;
    } else {
        VariantClear(&answer);
    }
    return S_OK;
}

std::string Cjme_ieCtrl::ctrl(int32_t chl_id, std::string_view method, std::string_view params) {
    return page_api_.ctrl(chl_id, method, params);
}

int32_t Cjme_ieCtrl::chl_create(std::string_view params) {
    return page_api_.chl_create(params);
}

int32_t Cjme_ieCtrl::chl_destroy(int32_t chl_id) {
    return page_api_.chl_destroy(chl_id);
}

namespace {

INT_PTR CALLBACK about_box_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void Cjme_ieCtrl::show_about_box() {
    DialogBoxParamW(module_instance(), MAKEINTRESOURCEW(IDD_ABOUTBOX_JME_IE), container_window_, about_box_procedure,
                    0);
}

}  // namespace jme::ie

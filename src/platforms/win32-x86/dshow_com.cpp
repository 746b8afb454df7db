// Media types, text and the filter state that every filter of this system shares.
#include <cstring>

#include "dshow_com.h"
#include "jcore/text/string_ex.h"

namespace jme::os {

void com_enter() {
    thread_local const bool entered [[maybe_unused]] = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void media_type::assign(const AM_MEDIA_TYPE& other) {
    clear();
    type_ = other;
    type_.pbFormat = nullptr;
    type_.cbFormat = 0;
    if (other.cbFormat != 0 && other.pbFormat) {
        type_.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(other.cbFormat));
        if (!type_.pbFormat) {
            type_ = {};
            return;
        }
        std::memcpy(type_.pbFormat, other.pbFormat, other.cbFormat);
        type_.cbFormat = other.cbFormat;
    }
    if (type_.pUnk) type_.pUnk->AddRef();
}

void media_type::clear() {
    free_content(type_);
}

bool media_type::accepts(const AM_MEDIA_TYPE& other) const {
    const auto agrees = [](const GUID& own, const GUID& given) { return own == GUID_NULL || own == given; };
    if (!agrees(type_.majortype, other.majortype) || !agrees(type_.subtype, other.subtype)) return false;
    if (type_.formattype == GUID_NULL) return true;
    return type_.formattype == other.formattype && type_.cbFormat == other.cbFormat &&
           (type_.cbFormat == 0 ||
            (other.pbFormat && std::memcmp(type_.pbFormat, other.pbFormat, type_.cbFormat) == 0));
}

AM_MEDIA_TYPE* media_type::task_copy() const {
    auto* const copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (copy) copy_to(*copy);
    return copy;
}

void media_type::free_task_copy(AM_MEDIA_TYPE* type) {
    if (!type) return;
    free_content(*type);
    CoTaskMemFree(type);
}

void media_type::copy_to(AM_MEDIA_TYPE& target) const {
    media_type copy(type_);
    target = std::exchange(copy.type_, {});
}

void media_type::free_content(AM_MEDIA_TYPE& type) {
    CoTaskMemFree(type.pbFormat);
    if (type.pUnk) type.pUnk->Release();
    type = {};
}

GUID fourcc_subtype(char a, char b, char c, char d) {
    const auto byte = [](char letter) { return static_cast<uint32_t>(static_cast<uint8_t>(letter)); };
    // Every such subtype shares the tail of this one.
    GUID subtype = MEDIASUBTYPE_YUY2;
    subtype.Data1 = byte(a) | byte(b) << 8 | byte(c) << 16 | byte(d) << 24;
    return subtype;
}

wchar_t* task_copy(const wchar_t* text) {
    const size_t size = (wcslen(text) + 1) * sizeof(wchar_t);
    auto* const copy = static_cast<wchar_t*>(CoTaskMemAlloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

HRESULT filter_base::QueryInterface(REFIID id, void** object) {
    if (!object) return E_POINTER;
    if (id == IID_IPersist || id == IID_IMediaFilter) {
        *object = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    return answer(id, IID_IBaseFilter, object);
}

HRESULT filter_base::GetClassID(CLSID* id) {
    if (!id) return E_POINTER;
    *id = class_id_;
    return S_OK;
}

HRESULT filter_base::change(FILTER_STATE to) {
    const std::scoped_lock held(lock_);
    const FILTER_STATE from = state_;
    if (from == to) return S_OK;
    const HRESULT result = on_change(from, to);
    if (SUCCEEDED(result)) state_ = to;
    return result;
}

HRESULT filter_base::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
}

HRESULT filter_base::SetSyncSource(IReferenceClock* clock) {
    const std::scoped_lock held(lock_);
    clock_ = clock;
    return S_OK;
}

HRESULT filter_base::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    const std::scoped_lock held(lock_);
    *clock = com_ptr(clock_).detach();
    return S_OK;
}

HRESULT filter_base::EnumPins(IEnumPins** pins) {
    if (!pins) return E_POINTER;
    std::vector<com_ptr<IPin>> all;
    for (int i = 0; i < GetPinCount(); ++i) all.emplace_back(GetPin(i));
    *pins = new (std::nothrow) pin_enumerator(std::move(all));
    return *pins ? S_OK : E_OUTOFMEMORY;
}

HRESULT filter_base::FindPin(LPCWSTR id, IPin** pin) {
    if (!id || !pin) return E_POINTER;
    *pin = nullptr;
    for (int i = 0; i < GetPinCount() && !*pin; ++i) {
        LPWSTR own = nullptr;
        if (SUCCEEDED(GetPin(i)->QueryId(&own)) && wcscmp(own, id) == 0) *pin = com_ptr(GetPin(i)).detach();
        CoTaskMemFree(own);
    }
    return *pin ? S_OK : VFW_E_NOT_FOUND;
}

HRESULT filter_base::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    const std::scoped_lock held(lock_);
    *info = {};
    wcsncpy(info->achName, name_.c_str(), std::size(info->achName) - 1);
    info->pGraph = com_ptr(graph_).detach();
    return S_OK;
}

HRESULT filter_base::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    const std::scoped_lock held(lock_);
    graph_ = graph;
    name_ = graph && name ? name : L"";
    return S_OK;
}

HRESULT filter_base::notify(long code, LONG_PTR first, LONG_PTR second) {
    com_ptr<IMediaEventSink> sink;
    {
        const std::scoped_lock held(lock_);
        sink = com_ptr(graph_).query<IMediaEventSink>(IID_IMediaEventSink);
    }
    return sink ? sink->Notify(code, first, second) : E_UNEXPECTED;
}

HRESULT describe_pin(PIN_INFO* info, filter_base& filter, PIN_DIRECTION direction, const wchar_t* name) {
    if (!info) return E_POINTER;
    *info = {};
    info->pFilter = com_ptr<IBaseFilter>(&filter).detach();
    info->dir = direction;
    wcsncpy(info->achName, name, std::size(info->achName) - 1);
    return S_OK;
}

HRESULT tell_direction(PIN_DIRECTION* answer, PIN_DIRECTION direction) {
    if (!answer) return E_POINTER;
    *answer = direction;
    return S_OK;
}

HRESULT tell_pin_id(LPWSTR* answer, const wchar_t* name) {
    if (!answer) return E_POINTER;
    *answer = task_copy(name);
    return *answer ? S_OK : E_OUTOFMEMORY;
}

std::string failure_of(const char* step, HRESULT result) {
    return format("%s with hr[0x%08x]", step, static_cast<unsigned>(result));
}

com_ptr<IEnumMoniker> devices_of(REFCLSID category, std::string& step) {
    com_ptr<ICreateDevEnum> devices;
    HRESULT result =
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devices.put_void());
    if (FAILED(result)) {
        step = failure_of("CoCreateInstance", result);
        return nullptr;
    }
    // An empty category gives S_FALSE and no enumerator.
    com_ptr<IEnumMoniker> monikers;
    result = devices->CreateClassEnumerator(category, monikers.put(), 0);
    if (result != S_OK || !monikers) step = failure_of("CreateClassEnumerator", result);
    return result == S_OK ? monikers : nullptr;
}

std::optional<std::string> friendly_name(IMoniker& moniker, std::string& step) {
    com_ptr<IPropertyBag> properties;
    HRESULT result = moniker.BindToStorage(nullptr, nullptr, IID_IPropertyBag, properties.put_void());
    if (FAILED(result)) {
        step = failure_of("BindToStorage", result);
        return std::nullopt;
    }
    VARIANT name;
    VariantInit(&name);
    result = properties->Read(L"FriendlyName", &name, nullptr);
    std::optional<std::string> text;
    if (SUCCEEDED(result) && name.vt == VT_BSTR && name.bstrVal) {
        text = from_wide({name.bstrVal, SysStringLen(name.bstrVal)});
    } else {
        step = failure_of("Read-FriendlyName", result);
    }
    VariantClear(&name);
    return text;
}

}  // namespace jme::os

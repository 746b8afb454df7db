// The microphones' names as DirectShow's device enumerator gives them, which are the ones that users see elsewhere.
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include "wave_audio.h"

namespace jme::os {
namespace {

struct com_releaser {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using com_ptr = std::unique_ptr<T, com_releaser>;

/// Balances a successful initialisation. A thread that already has another apartment keeps it.
class com_apartment {
public:
    com_apartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;
    ~com_apartment() {
        if (initialised_) CoUninitialize();
    }

private:
    bool initialised_;
};

std::string friendly_name(IMoniker& moniker) {
    IPropertyBag* opened = nullptr;
    if (FAILED(moniker.BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&opened)))) return {};
    const com_ptr<IPropertyBag> properties(opened);
    VARIANT value;
    VariantInit(&value);
    std::string name;
    if (SUCCEEDED(properties->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR) {
        name = from_wide(value.bstrVal);
    }
    VariantClear(&value);
    return name;
}

}  // namespace

std::vector<std::string> audio_input_names() {
    const com_apartment apartment;
    ICreateDevEnum* created = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&created)))) {
        return {};
    }
    const com_ptr<ICreateDevEnum> devices(created);
    IEnumMoniker* listed = nullptr;
    // An empty category gives S_FALSE and no enumerator.
    if (devices->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, &listed, 0) != S_OK || !listed) return {};
    const com_ptr<IEnumMoniker> monikers(listed);

    std::vector<std::string> names;
    for (IMoniker* next = nullptr; monikers->Next(1, &next, nullptr) == S_OK;) {
        const com_ptr<IMoniker> moniker(next);
        names.push_back(friendly_name(*moniker));
    }
    return names;
}

}  // namespace jme::os

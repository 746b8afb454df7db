// What every COM object of the control shares: a reference count, a table of the interfaces it answers for, the
// module's count of live objects, and an owning interface pointer. Apartment-threaded: one thread calls an object.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platforms/win32-x86/com_ptr.h"

namespace jme::ie {

/// Objects alive plus `IClassFactory::LockServer` locks; `DllCanUnloadNow` agrees at zero.
std::atomic<long>& module_users();

/// The control's own module, for its resources, its path and its window classes.
HINSTANCE module_instance();

/// An IID and how an object gives out its pointer of that interface.
template <class Object>
struct interface_entry {
    const IID* iid;
    void* (*cast)(Object* object);
};

/// The entry of `Interface`, reached through `Via` where the object derives from it more than once.
template <class Object, class Interface, class Via = Interface>
constexpr interface_entry<Object> implements(const IID& iid) {
    return {&iid, [](Object* object) -> void* { return static_cast<Interface*>(static_cast<Via*>(object)); }};
}

/// Implements IUnknown for `Object`, whose static `interfaces()` lists what it answers for; the first entry is also
/// its IUnknown.
template <class Object, class... Interfaces>
class com_object : public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        const std::span<const interface_entry<Object>> table = Object::interfaces();
        for (const interface_entry<Object>& entry : table) {
            if (IsEqualIID(iid, *entry.iid) || (IsEqualIID(iid, IID_IUnknown) && &entry == table.data())) {
                *out = entry.cast(static_cast<Object*>(this));
                AddRef();
                return S_OK;
            }
        }
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete static_cast<Object*>(this);
        return left;
    }

protected:
    com_object() { ++module_users(); }
    virtual ~com_object() { --module_users(); }

private:
    std::atomic<ULONG> references_ = 1;
};

using os::com_ptr;

/// A new `Object`, handed out as `iid`: what the caller gets is then its only reference.
template <class Object>
HRESULT create_object(REFIID iid, void** out) {
    try {
        const auto object = com_ptr<Object>::adopt(new Object);
        return object->QueryInterface(iid, out);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

/// A BSTR that frees itself.
class bstr {
public:
    bstr() = default;
    explicit bstr(std::wstring_view text) : raw_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    bstr(const bstr&) = delete;
    bstr& operator=(const bstr&) = delete;
    ~bstr() { SysFreeString(raw_); }

    BSTR get() const { return raw_; }
    BSTR* put() {
        SysFreeString(std::exchange(raw_, nullptr));
        return &raw_;
    }
    BSTR release() { return std::exchange(raw_, nullptr); }
    std::wstring_view view() const { return {raw_ ? raw_ : L"", SysStringLen(raw_)}; }

private:
    BSTR raw_ = nullptr;
};

/// The text of a string resource of this module.
std::wstring load_string(UINT id);

}  // namespace jme::ie

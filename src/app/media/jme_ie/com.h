// What every COM object of the control shares: a reference count, a table of the interfaces it answers for, the
// module's count of live objects, and an owning interface pointer. Apartment-threaded: one thread calls an object.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

/// An interface pointer that owns one reference.
template <class Interface>
class com_ptr {
public:
    com_ptr() = default;
    com_ptr(std::nullptr_t) {}
    /// Takes a reference that the caller already holds.
    static com_ptr adopt(Interface* raw) {
        com_ptr owned;
        owned.raw_ = raw;
        return owned;
    }
    /// Adds a reference of its own.
    explicit com_ptr(Interface* raw) : raw_(raw) {
        if (raw_) raw_->AddRef();
    }
    com_ptr(const com_ptr& other) : com_ptr(other.raw_) {}
    com_ptr(com_ptr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~com_ptr() {
        if (raw_) raw_->Release();
    }

    Interface* get() const { return raw_; }
    Interface* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    void reset() { *this = com_ptr(); }

    /// For a call that hands out a reference; drops the one held before.
    Interface** put() {
        reset();
        return &raw_;
    }

    /// Another interface of the same object, or null.
    template <class Other>
    com_ptr<Other> query() const {
        com_ptr<Other> other;
        if (raw_) raw_->QueryInterface(__uuidof(Other), reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    Interface* raw_ = nullptr;
};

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

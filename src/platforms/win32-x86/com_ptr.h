// An owned COM reference, for every Windows file of this system that holds interfaces.
#pragma once

#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace jme::os {

/// One counted reference. Apartment rules are the caller's: the pointer itself is not thread-safe.
template <class T>
class com_ptr {
public:
    com_ptr() = default;
    com_ptr(std::nullptr_t) {}  // NOLINT: as a plain pointer would

    /// Adds a reference of its own.
    com_ptr(T* object) : object_(object) {  // NOLINT: as a plain pointer would
        if (object_) object_->AddRef();
    }
    com_ptr(const com_ptr& other) : com_ptr(other.object_) {}
    com_ptr(com_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~com_ptr() {
        if (object_) object_->Release();
    }

    /// Takes over a reference that a call has already counted.
    static com_ptr adopt(T* object) {
        com_ptr owned;
        owned.object_ = object;
        return owned;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() { *this = nullptr; }

    /// For a call that hands out a reference: releases the present one.
    T** put() {
        reset();
        return &object_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    /// Hands the reference to a caller that releases it.
    T* detach() { return std::exchange(object_, nullptr); }

    /// Another interface of the same object, or null.
    template <class Other>
    com_ptr<Other> query(REFIID id) const {
        com_ptr<Other> other;
        if (object_) object_->QueryInterface(id, other.put_void());
        return other;
    }
    template <class Other>
    com_ptr<Other> query() const {
        return query<Other>(__uuidof(Other));
    }

private:
    T* object_ = nullptr;
};

}  // namespace jme::os

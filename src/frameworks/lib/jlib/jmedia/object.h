// What the objects of a media graph share: a kind, a use count, and being live or dead.
//
// An object lives until it is destroyed by an explicit call, whether anyone holds it or not. It is freed when it is
// dead and its last `media_ref` has gone. So a reference is always safe to use, and calls on a dead object are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace jme {

enum class media_kind {
    null,
    type,
    params,
    capability,
    name,
    module,
    factory,
    channel_class,
    channel,
    ostream,
    istream,
    sample,
};
inline constexpr int media_kind_count = static_cast<int>(media_kind::sample) + 1;

/// "channel", "ostream" and so on.
const char* media_kind_name(media_kind kind);

/// Objects of one kind in the whole process.
struct media_kind_counts {
    int32_t live = 0;     ///< not yet freed
    int32_t history = 0;  ///< ever made
};
media_kind_counts media_kind_census(media_kind kind);

/// As a member, counts its object in the census.
class media_census_entry {
public:
    explicit media_census_entry(media_kind kind);
    media_census_entry(const media_census_entry& other) : media_census_entry(other.kind_) {}
    media_census_entry& operator=(const media_census_entry&) = delete;
    ~media_census_entry();

    media_kind kind() const { return kind_; }

private:
    media_kind kind_;
};

/// One hold on a graph object or a sample. It may be made, copied and dropped on any thread and under any lock.
template <class T>
class media_ref {
public:
    media_ref() = default;
    media_ref(std::nullptr_t) {}
    explicit media_ref(T* object) : object_(object) {
        if (object_) object_->hold();
    }
    media_ref(const media_ref& other) : media_ref(other.object_) {}
    media_ref(media_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <class U>
    requires std::convertible_to<U*, T*> media_ref(media_ref<U> other)
        : object_(std::exchange(other.object_, nullptr)) {}
    media_ref& operator=(media_ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~media_ref() {
        if (object_) object_->release();
    }

    T* get() const { return object_; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const media_ref&) const = default;

private:
    template <class>
    friend class media_ref;

    T* object_ = nullptr;
};

/// Where the code that implements an object keeps its own record. Thread-safe. The graph empties it for good when the
/// object's destruction ends, so the record may hold a reference to the object.
class media_slot {
public:
    void set(std::shared_ptr<void> record);

    /// `T` is the type that was set. Keep the result for as long as the record is used.
    template <class T>
    std::shared_ptr<T> get() const {
        const std::lock_guard lock(mutex_);
        return std::static_pointer_cast<T>(record_);
    }

    void close();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<void> record_;
    bool closed_ = false;
};

/// A module, factory, channel class, channel or stream. Any thread may use the members of all of these.
class media_object {
public:
    media_object(const media_object&) = delete;
    media_object& operator=(const media_object&) = delete;

    media_kind kind() const { return census_.kind(); }
    const char* kind_name() const { return media_kind_name(kind()); }

    /// False from the moment its destruction begins.
    bool alive() const { return alive_; }

    /// Four letters for logs: "mchl" while alive, "MCHL" afterwards.
    const char* magic() const;
    int32_t use_count() const { return use_count_; }

    /// The object as a `T`, or null when it is of another kind.
    template <class T>
    T* as() {
        return kind() == T::object_kind ? static_cast<T*>(this) : nullptr;
    }

    /// Words for its implementer and for its creator, preset from "channel.data", "channel.ctl.data" and the streams'
    /// like parameters. They hold numbers or tokens, never addresses.
    std::atomic<intptr_t> data = 0;
    std::atomic<intptr_t> ctl_data = 0;

    /// Taken by `media_plugin` on a factory and by `media_channel_handler` on a channel; free on streams.
    media_slot state;

protected:
    explicit media_object(media_kind kind) : census_(kind) {}
    virtual ~media_object() = default;

    std::atomic<bool> alive_ = true;

private:
    template <class>
    friend class media_ref;

    void hold() const { use_count_.fetch_add(1, std::memory_order_relaxed); }
    void release() const;

    media_census_entry census_;
    mutable std::atomic<int32_t> use_count_ = 0;
};

}  // namespace jme

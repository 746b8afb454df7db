// Numbers that stand for objects where only a number can travel: in parameters, and in `data` and `ctl_data`.
// Parameters can be seen and written from outside, so an address is never put there. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>

namespace jme {

/// Names an object for as long as both exist. It does not keep the object alive, so it may be one of its members.
class media_token {
public:
    media_token() = default;
    template <class T>
    explicit media_token(const std::shared_ptr<T>& object) : value_(enter(object, typeid(T))) {}
    media_token(media_token&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
    media_token& operator=(media_token other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~media_token();

    /// 1 to INT32_MAX, and not given out again until the numbers have gone round; 0 for an empty token.
    int32_t value() const { return value_; }

    /// Null unless `value` names an object that still exists and was entered as exactly a `T`.
    template <class T>
    static std::shared_ptr<T> find(int64_t value) {
        return std::static_pointer_cast<T>(look_up(value, typeid(T)));
    }

private:
    static int32_t enter(std::weak_ptr<void> object, const std::type_info& type);
    static std::shared_ptr<void> look_up(int64_t value, const std::type_info& type);

    int32_t value_ = 0;
};

}  // namespace jme

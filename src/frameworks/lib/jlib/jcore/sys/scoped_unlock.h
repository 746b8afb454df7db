// Leaving a lock for the length of a scope.
#pragma once

namespace jme {

/// Releases a held lock and takes it back at the end of the scope. Anything may happen in the gap: hold a reference to
/// what is used after it, and test that it is still alive.
template <class Lock>
class [[nodiscard]] scoped_unlock {
public:
    explicit scoped_unlock(Lock& lock) : lock_(lock) { lock_.unlock(); }
    scoped_unlock(const scoped_unlock&) = delete;
    scoped_unlock& operator=(const scoped_unlock&) = delete;
    ~scoped_unlock() { lock_.lock(); }

private:
    Lock& lock_;
};

}  // namespace jme

// Every thread of the system starts here.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace jme {

/// A running thread. Its owner tells it to stop and then joins it; destroying or overwriting the object joins too.
class jthread {
public:
    jthread() = default;
    jthread(jthread&& other) noexcept;
    jthread& operator=(jthread&& other) noexcept;
    ~jthread() { join(); }

    /// False before the start, after a failed one, and after `join`.
    explicit operator bool() const { return id_ != 0; }
    uint32_t id() const { return id_; }
    bool is_current() const { return thread_.get_id() == std::this_thread::get_id(); }

    /// Waits for the routine to return. The thread itself cannot wait for that: it is let go instead, so a routine that
    /// may stop itself must hold what it still uses.
    void join();

private:
    friend jthread jthread_create(std::function<void()> routine);

    std::thread thread_;
    uint32_t id_ = 0;
};

/// An exception that leaves `routine` is logged and ends that thread only.
[[nodiscard]] jthread jthread_create(std::function<void()> routine);

}  // namespace jme

// The one lock of all engines in a process. It guards the module, every engine and every engine channel.
//
// It is not recursive. It may be held while the graph is only looked at, but it is left, through an `engine_gap`, for
// every graph call that runs callbacks and for every call to the user. Whoever enters the engine from a callback of
// the graph opens that callback's event lock first. So no thread ever holds both, and the user may do anything.
//
// A function that takes an `engine_lock&` may leave it: pin what is used afterwards, and test that it is still alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jme {

class [[nodiscard]] engine_lock {
public:
    engine_lock() : held_(shared().mutex) {}

    /// Wakes the waiters, to look at their conditions again.
    void notify() { shared().changed.notify_all(); }

    template <class Condition>
    void wait(Condition condition) {
        shared().changed.wait(held_, condition);
    }

    /// False when the time runs out.
    template <class Condition>
    bool wait_for(std::chrono::milliseconds timeout, Condition condition) {
        return shared().changed.wait_for(held_, timeout, condition);
    }

    /// Whether some thread is in an `engine_gap`, and so perhaps inside a plug-in.
    bool has_gaps() const { return shared().gaps != 0; }

private:
    friend class engine_gap;

    struct shared_state {
        std::mutex mutex;
        std::condition_variable changed;
        int gaps = 0;
    };
    static shared_state& shared();

    std::unique_lock<std::mutex> held_;
};

/// Leaves the engine lock for a scope.
class [[nodiscard]] engine_gap {
public:
    explicit engine_gap(engine_lock& lock);
    engine_gap(const engine_gap&) = delete;
    engine_gap& operator=(const engine_gap&) = delete;
    ~engine_gap();

private:
    engine_lock& lock_;
};

/// Counts an activity for the length of a scope, however the scope ends.
class [[nodiscard]] scoped_count {
public:
    explicit scoped_count(int& count) : count_(++count) {}
    scoped_count(const scoped_count&) = delete;
    scoped_count& operator=(const scoped_count&) = delete;
    ~scoped_count() { --count_; }

private:
    int& count_;
};

/// Whether the calling thread is inside a callback of any engine's user. It must then wait for no other thread.
bool in_user_callback();

/// Marks the calling thread for `in_user_callback`.
scoped_count enter_user_callback();

}  // namespace jme

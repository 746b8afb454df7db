// Inside jmedia: the one lock over the structure of every graph, and the guards that take and leave it.
//
// Nobody waits for an event lock, or runs a callback, while holding the graph lock.
#pragma once

#include <cassert>
#include <mutex>

#include "jmedia/event.h"

namespace jme {

/// Recursive, because dropping a reference or reading a name takes it too.
class graph_mutex {
public:
    /// Never destroyed: a thread may drop its last reference while the process exits.
    static graph_mutex& instance() {
        static auto* const mutex = new graph_mutex;
        return *mutex;
    }

    void lock() {
        mutex_.lock();
        ++depth_;
    }
    void unlock() {
        --depth_;
        mutex_.unlock();
    }

    /// For its holder to ask.
    bool held_once() const { return depth_ == 1; }

private:
    std::recursive_mutex mutex_;
    int depth_ = 0;
};

class [[nodiscard]] graph_lock {
    std::lock_guard<graph_mutex> guard_{graph_mutex::instance()};
};

/// Leaves the graph lock for a scope. Hold references to what is used afterwards, and test that it is still alive.
class [[nodiscard]] graph_gap {
public:
    graph_gap() {
        assert(graph_mutex::instance().held_once());
        graph_mutex::instance().unlock();
    }
    graph_gap(const graph_gap&) = delete;
    graph_gap& operator=(const graph_gap&) = delete;
    ~graph_gap() { graph_mutex::instance().lock(); }
};

/// The frame of every operation that takes an event: the caller's event lock is exchanged for the graph lock.
class [[nodiscard]] graph_call {
public:
    explicit graph_call(const ctx_event* event) : gap_(event) {}

private:
    media_event_gap gap_;
    graph_lock lock_;
};

struct media_event_lock {
    std::recursive_mutex mutex;
    int count = 0;  ///< above 1 only when a callback did not pass its event on
};

/// With the graph lock held: leaves it and runs `routine` under the event's lock. An exception is logged and gives -1.
int run_callback(const ctx_event& event, media_routine routine);

/// Whether `run_callback` is on this thread's stack.
bool inside_callback();

}  // namespace jme

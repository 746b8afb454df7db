// Finishes the teardown that a caller must not wait for: a thread cannot stop the server whose callback it is in.
#pragma once

#include <deque>
#include <functional>

#include "jcore/sys/jthread.h"
#include "jmec/engine_lock.h"

namespace jme {

/// Runs chores in order, on a thread that lives only while there are any. Guarded by the engine lock.
class janitor {
public:
    using chore = std::function<void(engine_lock&)>;

    void post(chore work);
    bool busy() const { return running_; }

    /// Returns when the chores are done and their thread has gone.
    void finish(engine_lock& lock);

private:
    void drain(engine_lock& lock);

    std::deque<chore> chores_;
    jthread thread_;
    bool running_ = false;
};

}  // namespace jme

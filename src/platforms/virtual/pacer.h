// The sleeps of a virtual device's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace jme {

/// One thread waits, any may wake or stop it. A wait returns false once it has been stopped.
class pacer {
public:
    using clock = std::chrono::steady_clock;

    bool sleep_until(clock::time_point due) {
        std::unique_lock held(mutex_);
        return !changed_.wait_until(held, due, [&] { return stopped_; });
    }

    /// Whoever makes `ready` true calls `wake` afterwards.
    template <class Condition>
    bool wait_for(Condition ready) {
        std::unique_lock held(mutex_);
        changed_.wait(held, [&] { return stopped_ || ready(); });
        return !stopped_;
    }

    void wake() {
        const std::scoped_lock held(mutex_);
        changed_.notify_one();
    }

    void stop() {
        const std::scoped_lock held(mutex_);
        stopped_ = true;
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace jme

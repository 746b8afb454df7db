// How one call site says a failure that repeats with the media: the first time word for word, then at most once a
// second, with the number of times it recurred in between.
#pragma once

#include <atomic>
#include <cstdint>

namespace jme {

/// The state of one call site. It has static storage; any thread may ask it.
class log_repeat {
public:
    static constexpr uint64_t interval_us = 1'000'000;

    struct occurrence {
        bool admitted = false;
        uint64_t recurred = 0;
        uint64_t elapsed_us = 0;
    };

    /// `admit` at the monotonic clock's time.
    occurrence admit_now();

    /// Whether the occurrence at `now_us` is to be written. When it is, `recurred` is the number of occurrences held
    /// back since the last one written, and `elapsed_us` the time since then.
    bool admit(uint64_t now_us, uint64_t& recurred, uint64_t& elapsed_us) {
        uint64_t due = due_us_.load(std::memory_order_relaxed);
        if (now_us < due || !due_us_.compare_exchange_strong(due, now_us + interval_us, std::memory_order_relaxed)) {
            held_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        recurred = held_.exchange(0, std::memory_order_relaxed);
        elapsed_us = due == 0 ? 0 : now_us + interval_us - due;
        return true;
    }

private:
    std::atomic<uint64_t> due_us_ = 0;
    std::atomic<uint64_t> held_ = 0;
};

}  // namespace jme

// Timers for an event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

namespace jme {

/// Names a started timer. A name is never reused, so keeping it after the timer has ended is harmless.
enum class timer_ex : uint64_t { none = 0 };

enum class timer_mode { periodic = 1, one_shot = 2 };

/// A list of timers on the 32-bit millisecond tick. It has no lock: one owner starts, stops and runs them. Callbacks
/// may start and stop timers, their own too, but must not destroy the list.
class timer_ex_cb {
public:
    /// Due `interval_ms` after the tick of the last `timer_ex_sch` (before the first, of the process clock). Timers due
    /// at the same tick run in the order they were started. Gives `none` without a callback.
    friend timer_ex timer_ex_start(timer_ex_cb& list, uint32_t interval_ms, timer_mode mode,
                                   std::function<void()> callback);

    /// 0, or -1 when the timer has ended already.
    friend int timer_ex_stop(timer_ex_cb& list, timer_ex timer);

    /// Runs the timers that are due at `now`, at most `max_counts` of them unless that is 0. A periodic timer runs at
    /// most once in a call and is due again `interval_ms` after `now`.
    friend void timer_ex_sch(timer_ex_cb& list, uint32_t max_counts, uint32_t now);

    /// No timer is pending.
    bool empty() const { return pending_.empty(); }

private:
    struct entry {
        timer_ex name;
        uint32_t interval_ms;
        timer_mode mode;
        std::function<void()> callback;
        uint64_t last_run = 0;
    };
    /// Keyed by the due time on a 64-bit line, where the order does not wrap.
    using schedule = std::multimap<int64_t, entry>;

    void move_to(uint32_t tick);

    schedule pending_;
    std::unordered_map<timer_ex, schedule::iterator> by_name_;
    std::optional<int64_t> now_;
    timer_ex running_ = timer_ex::none;
    uint64_t started_ = 0;
    uint64_t runs_ = 0;
};

inline std::unique_ptr<timer_ex_cb> timer_ex_create() {
    return std::make_unique<timer_ex_cb>();
}

}  // namespace jme

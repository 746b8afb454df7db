#include "jcore/time/timer_ex.h"

#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jcore.timer_ex");

namespace jme {
namespace {

/// An interval above 2^31 ms lies in the past, as it does on the wrapping tick; 2^31 itself is as far ahead as it gets.
int64_t due_time(int64_t now, uint32_t interval_ms) {
    constexpr uint32_t half_way = uint32_t{1} << 31;
    return now + (interval_ms == half_way ? int64_t{half_way} : static_cast<int32_t>(interval_ms));
}

}  // namespace

void timer_ex_cb::move_to(uint32_t tick) {
    now_ = now_ ? *now_ + tick_diff(tick, static_cast<uint32_t>(*now_)) : tick;
}

timer_ex timer_ex_start(timer_ex_cb& list, uint32_t interval_ms, timer_mode mode, std::function<void()> callback) {
    if (!callback) {
        JME_ERR("callback is NULL.");
        return timer_ex::none;
    }
    if (!list.now_) list.move_to(tick_ms32());

    const timer_ex name{++list.started_};
    list.by_name_[name] =
        list.pending_.insert({due_time(*list.now_, interval_ms), {name, interval_ms, mode, std::move(callback)}});
    return name;
}

int timer_ex_stop(timer_ex_cb& list, timer_ex timer) {
    if (timer != timer_ex::none && timer == list.running_) {
        list.running_ = timer_ex::none;
        return 0;
    }
    const auto found = list.by_name_.extract(timer);
    if (!found) return -1;
    // The callback's captures may stop other timers as they go, so they go only once the list is whole again.
    const auto stopped = list.pending_.extract(found.mapped());
    return 0;
}

void timer_ex_sch(timer_ex_cb& list, uint32_t max_counts, uint32_t now) {
    list.move_to(now);
    const uint64_t run = ++list.runs_;

    for (uint32_t fired = 0; max_counts == 0 || fired < max_counts; ++fired) {
        auto next = list.pending_.begin();
        while (next != list.pending_.end() && next->first <= *list.now_ && next->second.last_run == run) ++next;
        if (next == list.pending_.end() || next->first > *list.now_) break;

        // Both nodes are kept, so re-arming allocates nothing.
        auto node = list.pending_.extract(next);
        timer_ex_cb::entry& timer = node.mapped();
        auto index = list.by_name_.extract(timer.name);

        list.running_ = timer.name;
        timer.callback();
        const bool stopped = std::exchange(list.running_, timer_ex::none) != timer.name;
        if (stopped || timer.mode == timer_mode::one_shot) continue;

        timer.last_run = run;
        node.key() = due_time(*list.now_, timer.interval_ms);
        index.mapped() = list.pending_.insert(std::move(node));
        list.by_name_.insert(std::move(index));
    }
}

}  // namespace jme

/*
 * Works out when each sample is due from a pair of bases, a tick and the media time that falls on
 * it, which anchor and continue_at move. begin_pass has to run before stamp_if_due, which compares
 * with the tick frozen there and counts from the first one. Sent bytes are metered beside this for
 * pacing by rate.
 */
#include "fmp4/play_pacer.h"

#include <algorithm>

#include "jcore/time/tick.h"

namespace jme {
namespace {

constexpr uint32_t step_ms = 100;
constexpr uint32_t steps_per_second = 1000 / step_ms;
constexpr uint32_t history = 3;
constexpr uint32_t windows[] = {steps_per_second};

/// Bytes per second: the open step, and the last second's rate in place of the other steps.
int64_t current_rate(const speed_statistic& sent) {
    const speed_statistic_window& second = sent.windows.front();
    if (second.steps_ready == 0) return int64_t{sent.size} * steps_per_second;
    // At 1000 bytes per second, nine tenths make 900, and the bytes of the open step are added.
    return int64_t{second.speed} * (steps_per_second - 1) / steps_per_second + sent.size;
}

}  // namespace

play_pacer::play_pacer() : sent_(speed_statistic_create(step_ms, speed_statistic_speed, history, windows)) {}

void play_pacer::begin_pass() {
    now_ = tick_ms();
    if (!start_tick_) {
        start_tick_ = tick_base_ = now_;
        start_time_ = wall_clock_ms() / 1000;
    }
    count(0);
}

void play_pacer::anchor(uint32_t media_ms) {
    tick_base_ = tick_ms();
    media_base_ = media_ms;
}

void play_pacer::continue_at(uint32_t end_ms) {
    // The larger value is taken first so that the unsigned difference cannot wrap. At speed 2000,
    // 500 ms ahead become 250 ticks.
    const uint64_t ahead = std::max(end_ms, media_base_) - media_base_;
    tick_base_ += ahead * normal_speed / speed_;
    media_base_ = 0;
}

std::optional<uint32_t> play_pacer::stamp_if_due(uint32_t media_ms) const {
    const uint64_t ahead = std::max(media_ms, media_base_) - media_base_;
    const uint64_t due = tick_base_ + ahead * normal_speed / speed_;
    return due <= now_ ? std::optional(static_cast<uint32_t>(due - *start_tick_)) : std::nullopt;
}

void play_pacer::count(size_t bytes) {
    speed_statistic_push(*sent_, static_cast<uint32_t>(now_), static_cast<int32_t>(bytes));
}

bool play_pacer::budget_is_spent() const {
    // A rate of 800 kbps allows 100000 bytes per second.
    return paces_by_rate() && current_rate(*sent_) >= int64_t{kbps_} * 1000 / 8;
}

uint32_t play_pacer::running_ms() const {
    return start_tick_ ? static_cast<uint32_t>(tick_ms() - *start_tick_) : 0;
}

int32_t play_pacer::running_seconds() const {
    return start_tick_ ? static_cast<int32_t>(wall_clock_ms() / 1000 - start_time_) : 0;
}

}  // namespace jme

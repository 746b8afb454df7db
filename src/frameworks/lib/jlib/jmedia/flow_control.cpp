#include "jmedia/flow_control.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "jcore/time/tick.h"

namespace jme {
namespace {

constexpr int32_t default_jitter_max = 5000;
constexpr int32_t default_jitter_range = 5000;
constexpr uint32_t meter_step = 1000;
constexpr uint32_t meter_history = 10;
constexpr uint32_t decay_interval = 1000;

constexpr int32_t default_buffer_min = 3000;
constexpr int64_t least_pause_samples = 10;
constexpr int64_t buffering_poll = 10;

/// 0 stands for the default.
int64_t setting(const media_params& params, std::string_view key, int64_t fallback) {
    const int32_t value = media_params_get_int(params, key);
    return value != 0 ? value : fallback;
}

media_flow_delay::settings read_delay_settings(const media_params& params) {
    const int64_t min = setting(params, "delay.buf.min", default_buffer_min);
    const int64_t wanted_max = setting(params, "delay.buf.max", 2 * min);
    const int64_t max = wanted_max < min ? 2 * min : wanted_max;
    const int64_t discard_min = -std::abs(setting(params, "delay.discard.min", -3 * min));
    const int64_t discard_max = setting(params, "delay.descard.max", 3 * min);
    return {
        .buffer_min = min,
        .buffer_max = max,
        .discard_min = discard_min,
        .discard_max = discard_max < max ? min + max : discard_max,
        .pause_samples_min = std::max(setting(params, "delay.pause.samples.min", 0), least_pause_samples),
    };
}

}  // namespace

std::optional<media_flow_jitter> media_flow_jitter::create(const media_params& params) {
    const auto read = [&](std::string_view key, int32_t fallback) {
        return static_cast<uint32_t>(setting(params, key, fallback));
    };
    media_flow_jitter jitter;
    jitter.min_ = read("jitter.min", 0);
    jitter.max_ = std::max(read("jitter.max", default_jitter_max), jitter.min_);
    jitter.delay_ = std::clamp(read("jitter.init", 0), jitter.min_, jitter.max_);

    const uint32_t steps[] = {std::max(read("jitter.range", default_jitter_range), meter_step) / meter_step};
    jitter.meter_ = speed_statistic_create(
        meter_step, speed_statistic_counts | speed_statistic_size | speed_statistic_max, meter_history, steps);
    if (!jitter.meter_) return std::nullopt;
    return jitter;
}

void media_flow_jitter::on_arrival(uint32_t tick, int32_t lateness) {
    speed_statistic_push(*meter_, tick, lateness);
    const speed_statistic_window& recent = meter_->windows.front();
    const int64_t delay = static_cast<int32_t>(delay_);
    if (delay < lateness) {
        delay_ = std::min(static_cast<uint32_t>(lateness), max_);
    } else if (tick - last_decay_ >= decay_interval && recent.full() && delay > recent.max) {
        delay_ = std::max(static_cast<uint32_t>((7 * delay + recent.max) / 8), min_);
        last_decay_ = tick;
    }
}

media_flow_delay::media_flow_delay(const media_params& params) : limits_(read_delay_settings(params)) {}

// Measured from the sample before, queued or not: it may be with the receiver, and the queue empty but still playing.
bool media_flow_delay::jumps_to(uint32_t time_stamp) {
    const int32_t step = tick_diff(time_stamp, std::exchange(newest_time_stamp_, time_stamp));
    return step < limits_.discard_min || step > limits_.discard_max;
}

int64_t media_flow_delay::buffering_time(const media_queue_level& level, uint32_t now) {
    if (!buffering_) return 0;
    // A producer that has gone quiet will never fill the buffer, so what there is gets played.
    const bool more_may_come = tick_diff(now, level.newest_write_tick) < limits_.buffer_min;
    if (level.span < limits_.buffer_min && more_may_come) {
        return std::min(limits_.buffer_min - level.span, buffering_poll);
    }

    buffering_ = false;
    play_tick_ = now;
    play_time_stamp_ = level.oldest_time_stamp;
    return 0;
}

std::string_view media_flow_delay::next_request(const media_queue_level& level) {
    const auto count = static_cast<int64_t>(level.count);
    const bool low = count < limits_.pause_samples_min || level.span < limits_.buffer_min;
    const bool high = !low && count > limits_.pause_samples_min && level.span > limits_.buffer_max;
    if (!(paused_ ? low : high)) return {};
    paused_ = !paused_;
    return paused_ ? "pause" : "play";
}

int64_t media_flow_delay::hold_time(uint32_t time_stamp, uint32_t now) const {
    return tick_diff(time_stamp - play_time_stamp_, now - play_tick_);
}

}  // namespace jme

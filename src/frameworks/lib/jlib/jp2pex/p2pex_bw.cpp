#include "jp2pex/p2pex_bw.h"

#include <algorithm>

#include "jcore/text/string_ex.h"

namespace jme {
namespace {

// Milliseconds by which a delay exceeds the least one.
constexpr uint32_t slight_delay = 100;
constexpr uint32_t marked_delay = 220;
constexpr uint32_t heavy_delay = 470;
constexpr uint32_t severe_delay = 970;
constexpr uint32_t lost_delay = 1970;

// How long to measure before an average may lower the estimate, and before anything may raise it.
constexpr uint64_t time_to_lower_ms = 3000;
constexpr uint64_t time_to_raise_ms = 5000;

constexpr uint64_t fast_decrease_hold_ms = 3000;
constexpr uint64_t slow_decrease_hold_ms = 2000;
constexpr double slow_decrease_factor = 0.9;
constexpr double least_inc_factor = 0.01;
constexpr double most_inc_factor = 1.0;
constexpr uint64_t least_increase = 4;

constexpr double pace_headroom = 1.3;
constexpr uint64_t least_pace = 15;
constexpr uint64_t pace_window_ms = 5000;
constexpr uint64_t second_ms = 1000;

uint64_t scaled(uint64_t rate, double factor) {
    return static_cast<uint64_t>(static_cast<double>(rate) * factor);
}

uint32_t shown_kbps(uint64_t rate) {
    return static_cast<uint32_t>(std::min<uint64_t>(p2p::kbps_of(rate), INT32_MAX));
}

/// The lesser of two delays, where 0 stands for none.
uint32_t least_delay(uint32_t a, uint32_t b) {
    return a == 0 || b == 0 ? a + b : std::min(a, b);
}

}  // namespace

void p2pex_bw::samples::add(const samples& other) {
    queued_bytes += other.queued_bytes;
    acked_bytes += other.acked_bytes;
    messages += other.messages;
    delay_sum += other.delay_sum;
    max_delay = std::max(max_delay, other.max_delay);
    sends += other.sends;
    resends += other.resends;
}

/// Measuring starts with the first event, and pauses after a decrease.
bool p2pex_bw::measuring() {
    const uint64_t now = host_.tick_ms();
    if (!monitor_start_) {
        monitor_start_ = now;
        seconds_ = p2p::second_ring<samples>(now);
    }
    return now >= *monitor_start_;
}

void p2pex_bw::on_message_queued(uint32_t user_bytes) {
    if (!measuring()) return;
    seconds_.current().queued_bytes += user_bytes;
    bw_calc();
}

void p2pex_bw::on_fragment_sent(uint32_t user_bytes, bool again) {
    // A resend counts as two sends, which the loss rate in the status text has always reflected.
    if (again) count_send(true);

    // An old window is scaled down to one second, so that a quiet spell does not buy a long burst.
    const uint64_t now = host_.tick_ms();
    if (const uint64_t elapsed = now - window_start_; elapsed >= pace_window_ms) {
        window_bytes_ = window_bytes_ / elapsed * second_ms;
        window_start_ = now - second_ms;
    }
    count_send(false);
    window_bytes_ += user_bytes;
}

void p2pex_bw::count_send(bool resend) {
    if (!measuring()) return;
    seconds_.current().add({.sends = 1, .resends = resend ? 1U : 0U});
    bw_calc();
}

void p2pex_bw::on_fragment_acked(uint32_t user_bytes, uint32_t delay_ms, bool completes_message) {
    if (!measuring()) return;
    seconds_.current().acked_bytes += user_bytes;
    if (completes_message) seconds_.current().add({.messages = 1, .delay_sum = delay_ms, .max_delay = delay_ms});
    uint32_t& least = min_delays_[seconds_closed_ % memory_seconds];
    if (least == 0 || delay_ms < least) least = delay_ms;
    bw_calc();
}

void p2pex_bw::bw_calc() {
    const uint64_t now = host_.tick_ms();
    uint32_t& max_delay = seconds_.current().max_delay;
    max_delay = std::max({max_delay, host_.queue_age_ms(false), host_.queue_age_ms(true)});
    if (exceeds(max_delay, severe_delay)) {
        decrease_fast();
    } else if (seconds_.due(now)) {
        close_second(now);
    }
}

void p2pex_bw::decrease_fast() {
    ++dec_fast_counts_;
    rising_ = false;
    inc_fast_factor_ = std::max(inc_fast_factor_ / 2, least_inc_factor);
    inc_slow_factor_ = std::max(inc_slow_factor_ / 2, least_inc_factor);
    const uint64_t halved = valid_bandwidth_ / 2;
    if (halved == 0) max_delay_ = seconds_.current().max_delay;
    adopt({halved, fast_decrease_hold_ms});
}

void p2pex_bw::close_second(uint64_t now) {
    samples total;
    for (const samples& second : seconds_.settle(now)) total.add(second);
    seconds_.advance(now);
    ++seconds_closed_;

    const uint64_t measured_ms = now - *monitor_start_;
    const uint64_t span_ms = std::min(measured_ms, seconds_.span_ms);
    enque_bandwidth_ = total.queued_bytes / span_ms;
    deque_bandwidth_ = total.acked_bytes / span_ms;
    deque_rates_[seconds_closed_ % memory_seconds] = deque_bandwidth_;
    adjust_pace(now);

    const uint64_t average_delay = total.messages == 0 ? 0 : total.delay_sum / total.messages;
    if (average_delay != 0) average_delay_ = static_cast<uint32_t>(average_delay);
    if (total.sends != 0) lose_rate_ = static_cast<uint32_t>(total.resends * 100 / total.sends);
    max_delay_ = total.max_delay;
    min_delay_ = 0;
    for (const uint32_t delay : min_delays_) min_delay_ = least_delay(min_delay_, delay);
    base_delay_ = min_delay_;
    min_delays_[seconds_closed_ % memory_seconds] = 0;

    if (const verdict estimate = judge(measured_ms, average_delay); estimate.rate != valid_bandwidth_) adopt(estimate);
}

void p2pex_bw::adjust_pace(uint64_t now) {
    const uint64_t peak =
        std::max({std::ranges::max(deque_rates_), valid_bandwidth_, p2p::bytes_per_ms_of(host_.committed_kbps())});
    // The generous first pace is lowered only once there is a full memory to go by.
    if (seconds_closed_ < memory_seconds && peak <= uniform_send_speed_) return;
    const uint64_t pace = std::max(scaled(peak, pace_headroom), least_pace);
    if (pace == uniform_send_speed_) return;
    uniform_send_speed_ = pace;
    window_bytes_ = pace * second_ms;
    window_start_ = now - second_ms;
}

p2pex_bw::verdict p2pex_bw::judge(uint64_t measured_ms, uint64_t average_delay) {
    const verdict unchanged{valid_bandwidth_};
    const verdict lowered{scaled(deque_bandwidth_, slow_decrease_factor), slow_decrease_hold_ms};
    // After a calm rise the path has room until it shows otherwise: the next rise comes after a second, and larger.
    const uint64_t time_to_raise = rising_ ? second_ms : time_to_raise_ms;

    if (exceeds(max_delay_, heavy_delay)) {
        ++single_dec_slow_counts_;
        rising_ = false;
        return lowered;
    }
    if (measured_ms < std::min(time_to_lower_ms, time_to_raise)) return unchanged;
    if (measured_ms >= time_to_lower_ms && exceeds(average_delay, marked_delay)) {
        ++average_dec_slow_counts_;
        rising_ = false;
        return lowered;
    }
    if (measured_ms < time_to_raise) return unchanged;
    if (exceeds(average_delay, slight_delay) || exceeds(max_delay_, marked_delay)) {
        rising_ = false;
        return notify_counts_ == 0 ? verdict{deque_bandwidth_} : unchanged;
    }
    const bool careful = exceeds(max_delay_, slight_delay);
    ++(careful ? inc_slow_counts_ : inc_fast_counts_);
    if (!careful && rising_) inc_fast_factor_ = std::min(inc_fast_factor_ * 2, most_inc_factor);
    rising_ = !careful;
    const uint64_t step = scaled(deque_bandwidth_, careful ? inc_slow_factor_ : inc_fast_factor_);
    return {std::max(deque_bandwidth_ + std::max(step, least_increase), valid_bandwidth_)};
}

void p2pex_bw::adopt(const verdict& estimate) {
    valid_bandwidth_ = estimate.rate;
    monitor_start_ = host_.tick_ms() + estimate.hold_ms;
    seconds_ = p2p::second_ring<samples>(*monitor_start_);
    ++notify_counts_;
    host_.on_bandwidth(shown_kbps(valid_bandwidth_));
}

bool p2pex_bw::may_send() const {
    return window_bytes_ <= (host_.tick_ms() - window_start_) * uniform_send_speed_;
}

uint32_t p2pex_bw::resend_timeout_ms() const {
    return base_delay_ + lost_delay;
}

std::string p2pex_bw::status() const {
    return format(
               "valid_bandwidth = %ukbps\nenque_bandwidth = %ukbps\ndeque_bandwidth = %ukbps\n"
               "uniform_send_speed = %ukbps\n",
               shown_kbps(valid_bandwidth_), shown_kbps(enque_bandwidth_), shown_kbps(deque_bandwidth_),
               shown_kbps(uniform_send_speed_)) +
           format("average_delay = %ums\nmax_delay = %ums\nmin_delay = %ums\nlose_rate = %u%%\n", average_delay_,
                  max_delay_, min_delay_, lose_rate_) +
           format(
               "inc_fast_counts = %u\ninc_slow_counts = %u\ndec_fast_counts = %u\naverage_dec_slow_counts = %u\n"
               "single_dec_slow_counts = %u\nnotify_counts = %u\n",
               inc_fast_counts_, inc_slow_counts_, dec_fast_counts_, average_dec_slow_counts_, single_dec_slow_counts_,
               notify_counts_) +
           host_.speeds().text();
}

}  // namespace jme

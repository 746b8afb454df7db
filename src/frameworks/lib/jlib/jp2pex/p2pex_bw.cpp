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
constexpr double probe_factor = 0.1;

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
    const uint64_t now = host_.tick_ms();
    if (const uint64_t elapsed = now - delivered_.start; elapsed >= second_ms) {
        delivered_.last_rate = elapsed < 2 * second_ms ? delivered_.bytes / elapsed : 0;
        delivered_ = {.start = now, .bytes = 0, .last_rate = delivered_.last_rate};
    }
    delivered_.bytes += user_bytes;
    if (!measuring()) return;
    seconds_.current().acked_bytes += user_bytes;
    // A message queued before the estimate last changed waited under the old one: it says nothing of the new.
    if (completes_message && delay_ms <= now - changed_at_) {
        seconds_.current().add({.messages = 1, .delay_sum = delay_ms, .max_delay = delay_ms});
    }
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
    end_rise();
    inc_fast_factor_ = std::max(inc_fast_factor_ / 2, least_inc_factor);
    inc_slow_factor_ = std::max(inc_slow_factor_ / 2, least_inc_factor);
    // The queue that stands behind a stuck message keeps the path busy: what got through in the last second is what
    // it carries.
    ceiling_ = delivered_.last_rate == 0 ? std::nullopt : std::optional(delivered_.last_rate);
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
    // After a calm rise the path has room until it shows otherwise: the next rise comes after a second, and larger.
    // So has it below what it carried when a queue last stood.
    const bool below_ceiling = ceiling_ && valid_bandwidth_ < *ceiling_;
    const uint64_t time_to_raise = rising_ || below_ceiling ? second_ms : time_to_raise_ms;

    if (exceeds(max_delay_, heavy_delay)) {
        ++single_dec_slow_counts_;
        return lower();
    }
    const bool queue_grows = exceeds(average_delay, slight_delay) || exceeds(max_delay_, marked_delay);
    // A probe past what the path carried that builds a queue is withdrawn before the queue overflows.
    if (queue_grows && ceiling_ && valid_bandwidth_ > *ceiling_) {
        end_rise();
        return {*ceiling_};
    }
    if (measured_ms < std::min(time_to_lower_ms, time_to_raise)) return unchanged;
    if (measured_ms >= time_to_lower_ms && exceeds(average_delay, marked_delay)) {
        ++average_dec_slow_counts_;
        return lower();
    }
    if (measured_ms < time_to_raise) return unchanged;
    if (queue_grows) {
        end_rise();
        return notify_counts_ == 0 ? verdict{deque_bandwidth_} : unchanged;
    }
    return raise(exceeds(max_delay_, slight_delay));
}

/// A queue stands: what gets through is what the path carries.
p2pex_bw::verdict p2pex_bw::lower() {
    end_rise();
    ceiling_ = deque_bandwidth_;
    return {scaled(deque_bandwidth_, slow_decrease_factor), slow_decrease_hold_ms};
}

p2pex_bw::verdict p2pex_bw::raise(bool careful) {
    ++(careful ? inc_slow_counts_ : inc_fast_counts_);
    // What got through in calm seconds the path carries: the mark follows it up, and shows no more of the path than
    // that. Forgetting it here would have the next rises double past what the path carries.
    const bool widened = ceiling_ && deque_bandwidth_ > *ceiling_;
    if (widened) ceiling_ = deque_bandwidth_;
    // The links use nine tenths of the estimate. A stream that used about that much was held back by the estimate,
    // not by its source, and rises from the estimate: from what got through it never would.
    const uint64_t used = deque_bandwidth_ >= p2p::usable_of(p2p::usable_of(valid_bandwidth_))
                              ? std::max(deque_bandwidth_, valid_bandwidth_)
                              : deque_bandwidth_;
    const auto above = [used](double factor) { return used + std::max(scaled(used, factor), least_increase); };

    // At the ceiling the estimate probes for a wider path, a little after five calm seconds; while each probe gets
    // more through, the next comes after one.
    if (ceiling_ && valid_bandwidth_ >= *ceiling_) {
        end_rise();
        rising_ = widened;
        return {std::max(above(probe_factor), valid_bandwidth_)};
    }
    // Back up to it, each second without a queue brings a rise, larger each time: the path has carried that much.
    const bool brisk = !careful || ceiling_;
    rise_boost_ = brisk && rising_ ? std::min(rise_boost_ * 2, most_inc_factor / inc_fast_factor_) : 1;
    uint64_t rate = std::max(above(brisk ? inc_fast_factor_ * rise_boost_ : inc_slow_factor_), valid_bandwidth_);
    if (ceiling_) {
        rate = std::min(rate, *ceiling_);
        rising_ = rate < *ceiling_;
    } else {
        rising_ = !careful;
    }
    return {rate};
}

void p2pex_bw::adopt(const verdict& estimate) {
    valid_bandwidth_ = estimate.rate;
    changed_at_ = host_.tick_ms();
    monitor_start_ = changed_at_ + estimate.hold_ms;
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

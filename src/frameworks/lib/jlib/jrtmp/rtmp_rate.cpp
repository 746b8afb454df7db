/*
 * Turns readings of a send queue into advice for the session. The first call of admit sets
 * last_check_, and until then check finds nothing to do. After that admit judges messages by the
 * bytes waiting, while check measures what has left the queue and lets propose lower or raise the
 * rate. The two share overloaded_, which admit sets and check clears once the queue has drained.
 */
#include "jrtmp/rtmp_rate.h"

#include <algorithm>
#include <numeric>

namespace jme {
namespace {

constexpr int32_t default_min_video_in_second = 3;
constexpr int32_t default_min_left_bytes = 65'536;
constexpr int32_t default_max_left_bytes = 524'288;
constexpr int32_t default_init_kbps = 300;
constexpr int32_t default_min_kbps = 100;
constexpr int32_t default_max_kbps = 2'048;

/// Added to `max_left_bytes` as it was given, so that by default the warning comes at this very size.
constexpr int64_t overload_warn_margin = 65'536;
// The queue must fall below this before check reports an overload as over, which also arms the
// next warning.
constexpr int64_t overload_remove_level = 65'536;

constexpr uint32_t check_interval_ms = 1'000;
constexpr uint64_t samples_before_judging = 4;
constexpr uint64_t samples_before_rising = 10;
constexpr uint32_t calm_before_rising_ms = 5'000;
constexpr int32_t rise_kbps = 30;

int32_t unless_zero(int32_t value, int32_t fallback) {
    return value != 0 ? value : fallback;
}

// Converting a double beyond the range of int32_t is undefined, so large values stop at INT32_MAX.
int32_t truncated(double value) {
    return static_cast<int32_t>(std::min<double>(value, INT32_MAX));
}

}  // namespace

// speeds_ and init_kbps_ are copied from module_speeds_, so that member must stay declared before
// them.
rtmp_rate_control::rtmp_rate_control(const rtmp_params& params)
    : module_speeds_{unless_zero(params.init_kbps, default_init_kbps), unless_zero(params.min_kbps, default_min_kbps),
                     unless_zero(params.max_kbps, default_max_kbps)},
      max_left_bytes_(unless_zero(params.max_left_bytes, default_max_left_bytes)),
      overload_warn_level_(params.max_left_bytes + overload_warn_margin),
      min_video_in_second_(unless_zero(params.min_video_in_second, default_min_video_in_second)),
      min_left_bytes_(unless_zero(params.min_left_bytes, default_min_left_bytes)),
      speeds_(module_speeds_),
      init_kbps_(module_speeds_.cur_kbps) {}

void rtmp_rate_control::set_speed(int32_t init_kbps, int32_t min_kbps, int32_t max_kbps) {
    speeds_ = {unless_zero(init_kbps, module_speeds_.cur_kbps), unless_zero(min_kbps, module_speeds_.min_kbps),
               unless_zero(max_kbps, module_speeds_.max_kbps)};
    // Kept apart because propose moves cur_kbps, while settled_speed must go on reporting the
    // starting rate.
    init_kbps_ = speeds_.cur_kbps;
}

void rtmp_rate_control::set_thresholds(int32_t min_video_in_second, int32_t min_left_bytes) {
    // Here 0 is a real threshold, unlike in the constructor, where it selects the default.
    if (min_video_in_second != -1) min_video_in_second_ = min_video_in_second;
    if (min_left_bytes != -1) min_left_bytes_ = min_left_bytes;
}

// cur_kbps stays as it is, so a later 0 lifts the limit again. With 300 current and bounds of 100
// and 2048, a peer asking for 200 gets 200, and one asking for 50 gets 100.
int32_t rtmp_rate_control::limit_to_peer(int32_t kbps) {
    peer_kbps_ = kbps;
    return within_bounds(speeds_.cur_kbps);
}

rtmp_rate_control::admission rtmp_rate_control::admit(const reading& queue, size_t length) {
    if (!last_check_) {
        last_check_ = queue;
        return admission::accept;
    }
    const bool full = queue.left > max_left_bytes_;
    // Warns once per overload, counting the new message too: at a warning level of 65,536, a queue
    // of 60,000 bytes warns on a message of 6,000.
    const bool warns = !overloaded_ && (full || queue.left + static_cast<int64_t>(length) >= overload_warn_level_);
    if (!full && !warns) return admission::accept;
    overloaded_ = true;
    if (!full) return admission::accept_and_warn;
    return warns ? admission::discard_and_warn : admission::discard;
}

bool rtmp_rate_control::check_is_due(const reading& queue) const {
    // Unsigned subtraction gives the right interval even when the millisecond clock wraps.
    if (!last_check_ || queue.now - last_check_->now < check_interval_ms) return false;
    // With nothing waiting and nothing sent, a sample of 0 would say only that the sender was
    // idle, not that the network was slow.
    return queue.left > 0 || queue.total_sent > last_check_->total_sent;
}

rtmp_rate_control::findings rtmp_rate_control::check(const reading& queue) {
    if (!check_is_due(queue)) return {};
    const auto sent = static_cast<double>(queue.total_sent - last_check_->total_sent);
    const double bytes_per_second = sent * 1000 / (queue.now - last_check_->now);
    // For example, 128,000 bytes in 1,000 ms make 1,000 units of 1,024 bit/s.
    const int32_t latest_kbps = truncated(bytes_per_second * 8 / 1024);
    // The array is a ring, so from the sixth sample on each new one replaces the oldest.
    samples_[sample_count_++ % samples_.size()] = latest_kbps;
    if (sample_count_ < samples_before_judging) return {};

    last_check_ = queue;
    const bool overload_over = overloaded_ && queue.left < overload_remove_level;
    if (overload_over) overloaded_ = false;
    return {propose(queue, bytes_per_second, latest_kbps), overload_over};
}

std::optional<rtmp_rate_control::proposal> rtmp_rate_control::propose(const reading& queue, double bytes_per_second,
                                                                      int32_t latest_kbps) {
    const auto average =
        static_cast<int32_t>(std::accumulate(samples_.begin(), samples_.end(), int64_t{0}) / std::ssize(samples_));
    const int32_t seconds = bytes_per_second > 0 ? truncated(static_cast<double>(queue.left) / bytes_per_second) : 0;

    // Both must hold, so a short queue on a slow link is no congestion. By default 400,000 bytes
    // leaving at 100,000 a second need 4 seconds, and the rate falls to the average.
    if (seconds > min_video_in_second_ && queue.left > min_left_bytes_) {
        speeds_.cur_kbps = average;
        last_congestion_ = queue.now;
        return proposal{within_bounds(average), seconds};
    }

    // Rises are considered only at every fifth sample after the tenth, so at 15, 20 and so on, and
    // not within five seconds of congestion.
    const bool time_to_rise = sample_count_ > samples_before_rising && sample_count_ % samples_.size() == 0 &&
                              (!last_congestion_ || queue.now - *last_congestion_ > calm_before_rising_ms);
    // The latest sample must beat the average, the current rate and the minimum: 900 against 800,
    // 850 and 100 leads to 930, provided that this is below the maximum.
    const bool room_to_rise = latest_kbps > std::max({average, speeds_.cur_kbps, speeds_.min_kbps}) &&
                              int64_t{latest_kbps} + rise_kbps < speeds_.max_kbps;
    if (!time_to_rise || !room_to_rise) return std::nullopt;
    speeds_.cur_kbps = latest_kbps + rise_kbps;
    return proposal{within_bounds(speeds_.cur_kbps), seconds};
}

/// The lower of a rate and the peer's, either of which is 0 when unknown. Nothing promises that min is below max.
int32_t rtmp_rate_control::within_bounds(int32_t kbps) const {
    if (kbps == 0 || (peer_kbps_ != 0 && peer_kbps_ < kbps)) kbps = peer_kbps_;
    // The maximum is applied last and so wins when the bounds are crossed, a case in which
    // std::clamp would be undefined.
    return std::min(std::max(kbps, speeds_.min_kbps), speeds_.max_kbps);
}

}  // namespace jme

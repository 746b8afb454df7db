#include "jrtsp/rtp_clock.h"

#include "jcore/time/tick.h"

namespace jme {
namespace {

constexpr uint32_t ms_per_second = 1000;

/// The low 32 bits of `value * multiplier / divisor`, rounded down, however long the stream has run.
uint32_t rescale(int64_t value, uint32_t multiplier, uint32_t divisor) {
    int64_t whole = value / divisor;
    if (value % divisor < 0) --whole;
    const auto rest = static_cast<uint64_t>(value - whole * divisor);
    return static_cast<uint32_t>(static_cast<uint64_t>(whole) * multiplier + rest * multiplier / divisor);
}

}  // namespace

uint32_t rtp_timeline::offset_for(uint32_t first_ms, uint32_t now) const {
    if (!lead_) return 0;
    const int32_t skew = tick_diff(now + *lead_, first_ms);
    return skew > max_skew_ms || skew < -max_skew_ms ? static_cast<uint32_t>(skew) : 0;
}

uint32_t rtp_timeline::offset_for_start(uint32_t start_ms, uint32_t first_ms, uint32_t now) {
    if (start_ms_) return *start_ms_ - start_ms;
    const uint32_t offset = offset_for(first_ms, now);
    start_ms_ = start_ms + offset;
    return offset;
}

void rtp_timeline::anchor(ntp_time ntp, uint32_t ms) {
    if (!anchor_) anchor_ = {ntp, ms};
}

std::optional<uint32_t> rtp_timeline::ms_at(ntp_time ntp) const {
    if (!anchor_) return std::nullopt;
    return anchor_->ms + static_cast<uint32_t>(ntp_diff_ms(ntp, anchor_->ntp));
}

uint32_t rtp_clock::to_rtp(uint32_t ms) {
    // Rounded up, so that a receiver, which rounds down, gets the same millisecond back.
    return 0 - rescale(-unwrap(ms), rate_, ms_per_second);
}

uint32_t rtp_clock::rtp_at(uint32_t ms) const {
    return 0 - rescale(-unwrapped(ms), rate_, ms_per_second);
}

uint32_t rtp_clock::to_ms(uint32_t rtp_time, rtp_timeline& timeline, uint32_t now) {
    uint32_t ms = rescale(unwrap(rtp_time), ms_per_second, rate_);
    if (!offset_ms_) {
        offset_ms_ = start_ ? timeline.offset_for_start(rescale(unwrapped(*start_), ms_per_second, rate_), ms, now)
                            : timeline.offset_for(ms, now);
    }
    if (report_) align(timeline, now);
    ms += *offset_ms_;
    timeline.note(ms, now);
    return ms;
}

void rtp_clock::on_sender_report(const rtcp_sender_info& report, rtp_timeline& timeline, uint32_t now) {
    if (aligned_) return;
    report_ = report;
    if (offset_ms_) align(timeline, now);
}

void rtp_clock::align(rtp_timeline& timeline, uint32_t now) {
    const uint32_t raw = rescale(unwrapped(report_->rtp_time), ms_per_second, rate_);
    if (!offset_ms_) offset_ms_ = timeline.offset_for(raw, now);
    const auto moved = static_cast<int32_t>(*offset_ms_);
    if (moved <= rtp_timeline::max_skew_ms && moved >= -rtp_timeline::max_skew_ms) {
        timeline.anchor(report_->ntp, raw + *offset_ms_);
    } else if (const std::optional<uint32_t> placed = timeline.ms_at(report_->ntp)) {
        offset_ms_ = *placed - raw;
    } else {
        return;
    }
    report_.reset();
    aligned_ = true;
}

/// Rounded down, as `to_ms` does, and divided first, since a stream that keeps leaping forward may unwrap very far.
int64_t rtp_clock::sender_ms(uint32_t rtp_time) const {
    const int64_t stamp = unwrapped(rtp_time);
    int64_t whole = stamp / rate_;
    if (stamp % rate_ < 0) --whole;
    return whole * ms_per_second + (stamp - whole * rate_) * ms_per_second / rate_;
}

uint32_t rtp_clock::shift_to(uint32_t rtp_time, uint32_t ms) const {
    return rescale(int64_t{ms} - rescale(rtp_time, ms_per_second, rate_), rate_, ms_per_second);
}

int64_t rtp_clock::unwrap(uint32_t stamp) {
    last_ = unwrapped(stamp);
    return *last_;
}

int64_t rtp_clock::unwrapped(uint32_t stamp) const {
    return last_ ? *last_ + tick_diff(stamp, static_cast<uint32_t>(*last_)) : stamp;
}

}  // namespace jme

#include "jtunnel/link_flow.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "jtunnel/estimator.h"

namespace jme::p2p {
namespace {

constexpr link_watermarks default_times{10'000, 7000, 2000};
constexpr link_watermarks highest_sizes{64 << 20, 48 << 20, 16 << 20};

bool all_given(const link_watermarks& marks) {
    return marks.reject != 0 && marks.overload != 0 && marks.remove != 0;
}

link_watermarks sizes_of(const link_watermarks& times, uint32_t kbps) {
    const auto bytes = [kbps](uint32_t ms) {
        // Anything this large gives way to the highest sizes, so it only must not wrap.
        const uint64_t kbit_ms = std::min<uint64_t>(uint64_t{ms} * kbps, kbps_of(UINT32_MAX));
        return static_cast<uint32_t>(bytes_per_ms_of(kbit_ms));
    };
    return {bytes(times.reject), bytes(times.overload), bytes(times.remove)};
}

link_watermarks settle_watermarks(const link_settings& settings, uint32_t max_kbps) {
    link_watermarks marks = settings.overload_size;
    if (!all_given(marks) && all_given(settings.overload_time)) {
        marks = sizes_of(settings.overload_time, max_kbps);
    } else if (marks.reject == 0) {
        marks = sizes_of(default_times, max_kbps);
    }
    return marks.reject == 0 || marks.reject > highest_sizes.reject ? highest_sizes : marks;
}

}  // namespace

link_flow::link_flow(const link_settings& settings)
    : min_kbps_(settings.min_kbps),
      max_kbps_(min_kbps_ == 0 ? 0 : std::max(settings.max_kbps, min_kbps_)),
      marks_(settle_watermarks(settings, max_kbps_)) {}

void link_flow::add_to(rate_totals& totals) const {
    totals.min_kbps += min_kbps_;
    totals.max_kbps += max_kbps_;
    totals.measured_kbps += measured_kbps_;
}

std::optional<uint32_t> link_flow::share_of(uint32_t tunnel_kbps, bool unlimited, const rate_totals& totals) const {
    if (min_kbps_ == max_kbps_) return std::nullopt;
    if (unlimited) return max_kbps_;
    const auto usable = static_cast<int64_t>(usable_of(tunnel_kbps));
    const int64_t spare = std::max<int64_t>(usable - totals.min_kbps - totals.measured_kbps, 0);
    const double range = max_kbps_ - min_kbps_;
    const double part = range / static_cast<double>(totals.max_kbps - totals.min_kbps) * static_cast<double>(spare);
    return min_kbps_ + static_cast<uint32_t>(std::min(part, range));
}

bool link_flow::reaches(uint32_t mark) {
    if (mark == 0 || queued_bytes_ < mark) return false;
    overloaded_ = true;
    return true;
}

bool link_flow::check_overload_end() {
    return queued_bytes_ <= marks_.remove && std::exchange(overloaded_, false);
}

void link_flow::enqueue_counts(size_t bytes, uint64_t now) {
    queued_bytes_ += bytes;
    if (!first_send_) {
        first_send_ = now;
        sent_bytes_ = second_ring<uint64_t>(now);
    }
    sent_bytes_.current() += bytes;
    bw_calc(now);
}

void link_flow::dequeue_counts(size_t bytes, uint64_t now) {
    queued_bytes_ -= bytes;
    bw_calc(now);
}

void link_flow::bw_calc(uint64_t now) {
    if (min_kbps_ != 0 || !sent_bytes_.due(now)) return;
    const auto& slots = sent_bytes_.settle(now);
    const uint64_t span_ms = std::min(now - *first_send_, sent_bytes_.span_ms);
    measured_kbps_ = static_cast<int64_t>(kbps_of(std::reduce(slots.begin(), slots.end()) / span_ms));
    sent_bytes_.advance(now);
}

}  // namespace jme::p2p

// When the samples of a file are due.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "jcore/time/speed_statistic.h"

namespace jme {

/// Paces by a clock that runs at the playback speed, or, once it is given a rate, by the bytes sent. Has no lock.
class play_pacer {
public:
    static constexpr int32_t normal_speed = 1000;

    play_pacer();

    /// Begins a pass, during which the clock stands still. The first one starts it.
    void begin_pass();

    /// Makes the sample at `media_ms` due now.
    void anchor(uint32_t media_ms);

    /// Makes the sample at 0 due when the one at `end_ms` became due or would have: the next segment follows on.
    void continue_at(uint32_t end_ms);

    /// The time stamp of a sample that is due: when it became so, counted from the first pass.
    std::optional<uint32_t> stamp_if_due(uint32_t media_ms) const;

    /// A span of media time, such as a picture's composition offset, as the stamps show it.
    int32_t stamp_span(int32_t media_ms) const {
        return paces_by_rate() ? media_ms : static_cast<int32_t>(int64_t{media_ms} * normal_speed / speed_);
    }

    /// In thousandths. 0 or less is normal.
    void set_speed(int32_t speed) { speed_ = speed > 0 ? speed : normal_speed; }
    int32_t speed() const { return speed_; }

    void set_kbps(uint32_t kbps) { kbps_ = kbps; }
    uint32_t kbps() const { return kbps_; }
    bool paces_by_rate() const { return kbps_ != 0; }

    void count(size_t bytes);
    bool budget_is_spent() const;

    /// Since the first pass, by the process clock and by the calendar.
    uint32_t running_ms() const;
    int32_t running_seconds() const;

private:
    uint64_t now_ = 0;
    std::optional<uint64_t> start_tick_;
    int64_t start_time_ = 0;
    uint64_t tick_base_ = 0;
    uint32_t media_base_ = 0;
    int32_t speed_ = normal_speed;

    uint32_t kbps_ = 0;
    const std::unique_ptr<speed_statistic> sent_;
};

}  // namespace jme

// How a recording measures time by a stream's own stamps.
#pragma once

#include <cstdint>
#include <optional>

#include "jcore/time/tick.h"

namespace jme {

/// Turns the time stamps of one stream, which may wrap, jitter or start anew, into steps that never go back.
class mp4_track_clock {
public:
    /// The milliseconds since the stamp before; 0 for the first and for a step back.
    uint32_t advance(uint32_t tick) {
        if (!first_tick_) first_tick_ = latest_ = tick;
        const int32_t step = tick_diff(tick, latest_);
        // Following a slightly early stamp would count its span twice, and the track would drift.
        if (step <= 0 && step > -restart_ms) return 0;
        latest_ = tick;
        if (step < 0) return 0;
        elapsed_ += step;
        return step;
    }

    std::optional<uint32_t> first_tick() const { return first_tick_; }
    uint64_t elapsed_ms() const { return elapsed_; }

private:
    static constexpr int32_t restart_ms = 1000;

    std::optional<uint32_t> first_tick_;
    uint32_t latest_ = 0;
    uint64_t elapsed_ = 0;
};

}  // namespace jme

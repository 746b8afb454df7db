// The two policies by which a sample queue holds samples back. They have no clock and no lock: their queue gives them
// ticks and time stamps, all in milliseconds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "jcore/time/speed_statistic.h"
#include "jmedia/params.h"

namespace jme {

/// An adaptive jitter buffer. Its delay rises at once to the worst lateness, and sinks slowly while arrivals are
/// better.
class media_flow_jitter {
public:
    /// From the "jitter.*" parameters. Nothing for a range that is too long to be metered.
    static std::optional<media_flow_jitter> create(const media_params& params);

    uint32_t delay() const { return delay_; }

    /// `lateness` is not negative.
    void on_arrival(uint32_t tick, int32_t lateness);

    /// Whether a sample this far off its time is on another time line: its producer restarted, sought or skipped.
    bool breaks_time_line(int32_t lateness) const { return std::abs(int64_t{lateness}) > int64_t{max_}; }

    /// How much longer to hold a sample that is by now `lateness` behind its on-time moment. Not positive when it is
    /// due.
    int64_t hold_time(int32_t lateness) const { return int64_t{static_cast<int32_t>(delay_)} - lateness; }

private:
    media_flow_jitter() = default;

    uint32_t min_ = 0;
    uint32_t max_ = 0;
    uint32_t delay_ = 0;
    uint32_t last_decay_ = 0;
    std::unique_ptr<speed_statistic> meter_;
};

/// What a policy sees of a queue that is not empty.
struct media_queue_level {
    size_t count = 0;
    uint32_t oldest_time_stamp = 0;
    int32_t span = 0;  ///< from the oldest time stamp to the newest
    uint32_t newest_write_tick = 0;
};

/// A playout buffer: it fills up to a minimum, then follows the time stamps in real time.
class media_flow_delay {
public:
    struct settings {
        int64_t buffer_min, buffer_max;
        int64_t discard_min, discard_max;
        int64_t pause_samples_min;

        bool operator==(const settings&) const = default;
    };

    /// From the "delay.*" parameters.
    explicit media_flow_delay(const media_params& params);

    const settings& limits() const { return limits_; }
    bool buffering() const { return buffering_; }

    /// Notes the time stamp of a sample that arrives. True when it jumps, which makes all that is queued obsolete.
    bool jumps_to(uint32_t time_stamp);

    void restart_buffering() { buffering_ = true; }

    /// How long to go on buffering before asking again. 0 once playing, which this call may begin.
    int64_t buffering_time(const media_queue_level& level, uint32_t now);

    /// "pause" or "play" when a producer of video must be told so now; otherwise empty.
    std::string_view next_request(const media_queue_level& level);

    /// Its producer has been told to "play" by other means.
    void forget_pause() { paused_ = false; }

    /// While playing: how much longer to hold a sample. Not positive when it is due.
    int64_t hold_time(uint32_t time_stamp, uint32_t now) const;

private:
    settings limits_;
    uint32_t newest_time_stamp_ = 0;
    uint32_t play_tick_ = 0;
    uint32_t play_time_stamp_ = 0;
    bool buffering_ = true;
    bool paused_ = false;
};

}  // namespace jme

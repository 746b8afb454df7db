// Between the RTP time of a track and the milliseconds of samples. Both wrap at 32 bits, but not together.
#pragma once

#include <cstdint>
#include <optional>

namespace jme {

/// The time that the tracks of one received session share. Foreign senders start each track at a random stamp, and
/// without RTCP only their arrival tells how they relate.
class rtp_timeline {
public:
    /// Tracks that start further apart than this cannot be on one clock.
    static constexpr int32_t max_skew_ms = 10'000;

    /// What a track must add to its times, given its first one.
    uint32_t offset_for(uint32_t first_ms, uint32_t now) const;

    void note(uint32_t ms, uint32_t now) { lead_ = ms - now; }

private:
    std::optional<uint32_t> lead_;  ///< of the latest media time over the process clock
};

/// Serves one track in one direction.
class rtp_clock {
public:
    explicit rtp_clock(uint32_t rate) : rate_(rate) {}

    uint32_t to_rtp(uint32_t ms);

    /// `now` is the tick of the stamp's arrival.
    uint32_t to_ms(uint32_t rtp_time, rtp_timeline& timeline, uint32_t now);

    /// What moves `rtp_time` to `ms`, in whole milliseconds: 0 when the two agree already.
    uint32_t shift_to(uint32_t rtp_time, uint32_t ms) const;

private:
    int64_t unwrap(uint32_t stamp);

    uint32_t rate_;
    std::optional<int64_t> last_;
    std::optional<uint32_t> offset_ms_;
};

}  // namespace jme

// Between the RTP time of a track and the milliseconds of samples. Both wrap at 32 bits, but not together.
#pragma once

#include <cstdint>
#include <optional>

#include "jrtsp/rtcp.h"

namespace jme {

/// The time that the tracks of one received session share. Foreign senders start each track at a random stamp: their
/// sender reports tell how the tracks relate, and until those come, their arrival does.
class rtp_timeline {
public:
    /// Tracks that start further apart than this cannot be on one clock.
    static constexpr int32_t max_skew_ms = 10'000;

    /// What a track must add to its times, given its first one.
    uint32_t offset_for(uint32_t first_ms, uint32_t now) const;

    /// The same for a track whose start the server has named: where it starts is where the tracks before it started.
    uint32_t offset_for_start(uint32_t start_ms, uint32_t first_ms, uint32_t now);

    void note(uint32_t ms, uint32_t now) { lead_ = ms - now; }

    /// Ties the sender's wall clock to the media time of the tracks that share the first one's clock; the first
    /// report of one of them counts.
    void anchor(ntp_time ntp, uint32_t ms);

    /// The media time that a wall-clock time of the sender's stands for; nothing before `anchor`.
    std::optional<uint32_t> ms_at(ntp_time ntp) const;

private:
    struct wall_tie {
        ntp_time ntp;
        uint32_t ms;
    };

    std::optional<uint32_t> lead_;  ///< of the latest media time over the process clock
    std::optional<wall_tie> anchor_;
    std::optional<uint32_t> start_ms_;  ///< where the tracks start, as the first track with a named start was placed
};

/// Serves one track in one direction.
class rtp_clock {
public:
    explicit rtp_clock(uint32_t rate) : rate_(rate) {}

    uint32_t to_rtp(uint32_t ms);

    /// The same as `to_rtp`, for a moment that need not follow the last.
    uint32_t rtp_at(uint32_t ms) const;

    /// `now` is the tick of the stamp's arrival.
    uint32_t to_ms(uint32_t rtp_time, rtp_timeline& timeline, uint32_t now);

    /// The sender's own time of the stamp that `to_ms` has just taken, or of one near it: unwrapped, in milliseconds,
    /// and before it is placed among the other tracks.
    int64_t sender_ms(uint32_t rtp_time) const;

    /// What moves `rtp_time` to `ms`, in whole milliseconds: 0 when the two agree already.
    uint32_t shift_to(uint32_t rtp_time, uint32_t ms) const;

    /// The stamp at which the server says that the track starts playing, the same moment as on the other tracks. It
    /// places the track among them until the sender reports.
    void starts_at(uint32_t rtp_time) { start_ = rtp_time; }

    /// Puts the track where the sender's report says it belongs among the others, with the next stamp or the one
    /// after its first. Only the first report counts: later ones would only add the sender's jitter. A track whose
    /// times agree with the first track's already is on that clock, and only ties it to the sender's wall clock: some
    /// senders report the stamp of the last picture sent, which with B pictures is not the time of sending. A track
    /// that had to be moved to join them waits for that tie.
    void on_sender_report(const rtcp_sender_info& report, rtp_timeline& timeline, uint32_t now);

private:
    int64_t unwrap(uint32_t stamp);
    int64_t unwrapped(uint32_t stamp) const;
    void align(rtp_timeline& timeline, uint32_t now);

    uint32_t rate_;
    std::optional<int64_t> last_;
    std::optional<uint32_t> offset_ms_;
    std::optional<rtcp_sender_info> report_;  ///< until it has been applied
    std::optional<uint32_t> start_;
    bool aligned_ = false;
};

}  // namespace jme

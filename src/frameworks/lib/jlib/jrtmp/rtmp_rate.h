// Watches how a sender's queue drains: when to warn or discard, and which bit rate the network can carry.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "jrtmp/rtmp_types.h"

namespace jme {

/// Only measures and advises; its session passes the advice on. Rates are in units of 1,024 bit/s.
class rtmp_rate_control {
public:
    /// The send queue at one moment.
    struct reading {
        uint32_t now = 0;
        int64_t left = 0;
        uint64_t total_sent = 0;
    };
    /// A queue that is full before it was seen filling, as when the system reports its backlog, warns as it discards.
    enum class admission { accept, accept_and_warn, discard, discard_and_warn };
    struct proposal {
        int32_t kbps = 0;
        int32_t video_in_second = 0;  ///< how long the queue needs to drain
    };
    struct findings {
        std::optional<proposal> new_rate;
        bool overload_over = false;
    };

    explicit rtmp_rate_control(const rtmp_params& params);

    int64_t max_left_bytes() const { return max_left_bytes_; }

    /// Whether the first message has started the measuring.
    bool measuring() const { return last_check_.has_value(); }

    /// The most that may wait for a message of `length` to be accepted without a word, whatever the queue did before.
    int64_t quiet_room(size_t length) const {
        return std::min(max_left_bytes_, overload_warn_level_ - static_cast<int64_t>(length) - 1);
    }

    /// A 0 selects the module's value.
    void set_speed(int32_t init_kbps, int32_t min_kbps, int32_t max_kbps);

    /// What `set_speed` settled on: the rate to start at, and the bounds of every rate proposed.
    struct speed {
        int32_t init_kbps, min_kbps, max_kbps;
    };
    speed settled_speed() const { return {init_kbps_, speeds_.min_kbps, speeds_.max_kbps}; }

    /// A -1 leaves the value as it is.
    void set_thresholds(int32_t min_video_in_second, int32_t min_left_bytes);

    /// Notes the rate that the peer asks for, 0 for no limit, and returns the one to use.
    int32_t limit_to_peer(int32_t kbps);

    /// Decides on one media message. The first one starts the measuring.
    admission admit(const reading& queue, size_t length);

    /// For a notice that did not reach the user, so that it is given again.
    void set_overloaded(bool overloaded) { overloaded_ = overloaded; }

    bool check_is_due(const reading& queue) const;
    findings check(const reading& queue);

private:
    struct speeds {
        int32_t cur_kbps, min_kbps, max_kbps;
    };

    std::optional<proposal> propose(const reading& queue, double bytes_per_second, int32_t latest_kbps);
    int32_t within_bounds(int32_t kbps) const;

    const speeds module_speeds_;
    const int64_t max_left_bytes_;
    const int64_t overload_warn_level_;
    int32_t min_video_in_second_;
    int32_t min_left_bytes_;
    speeds speeds_;
    int32_t init_kbps_;
    int32_t peer_kbps_ = 0;
    bool overloaded_ = false;

    std::optional<reading> last_check_;
    std::optional<uint32_t> last_congestion_;
    std::array<int32_t, 5> samples_{};
    uint64_t sample_count_ = 0;
};

}  // namespace jme

// jp2pex's bandwidth estimator. It watches how long messages wait for their acknowledgement: while that stays near the
// least seen lately, the estimate is set a little above what gets through; when it grows, below. It remembers what got
// through when a queue last stood: back up to that it climbs each second, and past it it probes with care.
//
// Its tunnel owns it and calls it under the transport's lock. Rates are user bytes per millisecond.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "jtunnel/estimator.h"
#include "jtunnel/second_ring.h"

namespace jme {

class p2pex_bw final : public p2p::estimator {
public:
    explicit p2pex_bw(p2p::estimator_host& host) : host_(host), window_start_(host.tick_ms()) {}

    void on_message_queued(uint32_t user_bytes) override;
    void on_fragment_sent(uint32_t user_bytes, bool again) override;
    void on_fragment_acked(uint32_t user_bytes, uint32_t delay_ms, bool completes_message) override;

    bool may_send() const override;
    uint32_t resend_timeout_ms() const override;
    std::string status() const override;

private:
    /// What happened in one second, or in several.
    struct samples {
        uint64_t queued_bytes = 0;
        uint64_t acked_bytes = 0;
        uint64_t messages = 0;
        uint64_t delay_sum = 0;
        uint32_t max_delay = 0;
        uint64_t sends = 0;
        uint64_t resends = 0;

        void add(const samples& other);
    };

    /// An estimate, and how long after adopting it the queues are left to settle before measuring again.
    struct verdict {
        uint64_t rate;
        uint64_t hold_ms = 0;
    };

    static constexpr size_t memory_seconds = 10;

    bool measuring();
    void count_send(bool resend);
    void bw_calc();
    void decrease_fast();
    void close_second(uint64_t now);
    void adjust_pace(uint64_t now);
    verdict judge(uint64_t measured_ms, uint64_t average_delay);
    verdict lower();
    verdict raise(bool careful);
    void adopt(const verdict& estimate);
    void end_rise() {
        rising_ = false;
        rise_boost_ = 1;
    }
    bool exceeds(uint64_t delay, uint32_t margin) const { return delay >= base_delay_ + margin; }

    p2p::estimator_host& host_;

    std::optional<uint64_t> monitor_start_;
    uint64_t changed_at_ = 0;  ///< when the estimate last changed
    p2p::second_ring<samples> seconds_;
    uint64_t seconds_closed_ = 0;
    std::array<uint32_t, memory_seconds> min_delays_{};  ///< 0 for a second without a sample
    std::array<uint64_t, memory_seconds> deque_rates_{};

    uint64_t valid_bandwidth_ = 0;
    uint32_t base_delay_ = 30;  ///< `min_delay_`, but a guess until there is one
    double inc_fast_factor_ = 0.2;
    double inc_slow_factor_ = 0.1;
    bool rising_ = false;    ///< the last estimate was a rise on a calm path, so the next may come sooner
    double rise_boost_ = 1;  ///< what a run of calm rises multiplies the fast factor by
    /// What got through when a queue last stood on the path, or more in a calm second since: rises run fast up to it,
    /// and carefully beyond.
    std::optional<uint64_t> ceiling_;
    /// Acknowledged bytes of the running second and the rate of the one before, counted while measuring pauses too.
    struct delivery {
        uint64_t start = 0;
        uint64_t bytes = 0;
        uint64_t last_rate = 0;
    } delivered_;

    uint64_t uniform_send_speed_ = 500;
    uint64_t window_start_;
    uint64_t window_bytes_ = 0;

    // The last figures, and how often each rule has applied.
    uint64_t enque_bandwidth_ = 0;
    uint64_t deque_bandwidth_ = 0;
    uint32_t average_delay_ = 0;
    uint32_t max_delay_ = 0;
    uint32_t min_delay_ = 0;
    uint32_t lose_rate_ = 0;
    uint32_t inc_fast_counts_ = 0;
    uint32_t inc_slow_counts_ = 0;
    uint32_t dec_fast_counts_ = 0;
    uint32_t average_dec_slow_counts_ = 0;
    uint32_t single_dec_slow_counts_ = 0;
    uint32_t notify_counts_ = 0;
};

}  // namespace jme

// jutp's bandwidth estimator. The peer reports when each datagram arrived. How the least one-way delay grows with a
// datagram's size gives the speed of the slowest hop, `bw_ph`; loss and queueing then give the part of it that this
// tunnel gets, `bw_valid`.
//
// Its tunnel owns it and calls it under the transport's lock. Times are microseconds, rates bytes per microsecond.
// The histories grow as they fill, as any stranger can make a tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jtunnel/estimator.h"
#include "jtunnel/log.h"
#include "jtunnel/sequence.h"
#include "jtunnel/tunnel.h"

namespace jme {

inline constexpr p2p::sequence_space utp_numbers{0x4000};

class utp_bw final : public p2p::estimator {
public:
    utp_bw(p2p::estimator_host& host, const p2p::log_target& log, p2p::bandwidth_trace trace);

    void on_datagram_sent(uint16_t msg_seq, size_t size, uint32_t user_bytes) override;
    void on_datagram_received(size_t size) override;
    void on_arrival(uint16_t msg_seq, uint32_t peer_us) override;
    void on_loopback() override;

    bool may_send() const override;
    std::string status() const override;

    /// The nearest of the speeds that links commonly have.
    static double ladder(double rate);

    const p2p::log_target& log() const { return log_; }
    std::string describe() const { return host_.describe(); }

private:
    struct sent_record {
        uint16_t seq = utp_numbers.none();
        uint16_t len = 0;
        std::optional<uint32_t> time_arrive;  ///< on our clock, in 28 bits
        uint64_t time_send = 0;
        uint64_t time_finish = 0;  ///< when it should have cleared the slowest hop
        bool lost = false;         ///< the peer said it never came
    };

    struct delay_point {
        uint32_t len = 0;
        uint32_t delay = 0;
        uint64_t delay_sum = 0;  ///< of the `samples` of this length in one step, the least among them in `delay`
        uint32_t samples = 0;
    };

    /// A line through two delays: how fast the datagrams' extra length crossed the path.
    struct delay_slope {
        delay_point from;
        delay_point to;  ///< at least 500 bytes longer
        double rate() const;
    };

    /// One step as the physical estimate sees it.
    struct delay_step {
        uint64_t msg_send_counts = 0;
        uint64_t arrived_len = 0;        ///< what reached the peer: no slower hop could have carried it
        std::vector<delay_point> least;  ///< the least delay for each length, in order of length

        void add(delay_point point);
        /// The flattest line from the fastest datagram of this step to one at least `apart` bytes longer; none where
        /// the step has no two lengths so far apart.
        std::optional<delay_slope> slope(uint32_t apart) const;
        /// Whether datagrams took as much longer than the fastest of their length as a queue that comes and goes makes
        /// them. One that stays adds the same to each, and leaves the slope alone.
        bool unsteady() const;
    };

    /// One step as the valid estimate sees it, or the sum of several.
    struct traffic {
        uint64_t msg_send_counts = 0;
        uint64_t msg_send_len = 0;
        uint64_t msg_ack_len = 0;
        uint64_t msg_lost_len = 0;  ///< of those that the peer said never came
        uint64_t reports = 0;       ///< datagrams that the peer said came or never came
        uint64_t msg_recv_counts = 0;
        uint64_t msg_recv_len = 0;
        uint64_t data_len = 0;
        uint64_t time_cache = 0;  ///< by how much the queueing delay grew
        uint64_t arrivals = 0;
        uint64_t queueing_us = 0;  ///< summed over `arrivals`: how much longer each took than the path's least

        void add(const traffic& other);
    };

    sent_record* find_record(uint16_t seq);
    void record_send(uint16_t seq, uint16_t len, uint64_t now);
    void count_queueing(const sent_record& record);
    uint32_t least_delay(uint32_t len) const;
    bool queue_stood() const;
    std::optional<double> step_loss() const;
    void follow_congestion(bool congested);
    void close_steps_before(uint64_t now);
    void step();
    double estimate_physical(bool congested);
    double path_limit() const;
    bool estimate_valid();
    void keep_below_ceiling(bool measured);
    void set_rate();
    void notify();
    void dump(const std::string& line) const;

    p2p::estimator_host& host_;
    const p2p::log_target& log_;
    const p2p::bandwidth_trace trace_;

    std::vector<sent_record> sent_;
    std::optional<uint32_t> clock_offset_;  ///< from the peer's clock to ours

    uint64_t step_start_;
    delay_step delays_;
    traffic traffic_;
    std::vector<delay_step> physical_history_;  ///< both oldest first
    std::vector<traffic> valid_history_;

    delay_point fastest_;  ///< the least delay that the physical history holds, from which queueing is measured
    delay_slope slope_;    ///< the line that gave the physical estimate; `to.len` 0 where none did
    double bw_ph_calc_ = 0;
    double bw_ph_ = 0;

    traffic window_;  ///< the sum of `valid_history_`
    uint64_t refer_time_ = 0;
    double lose_rate_ = 0;
    double bw_valid_ = 0;

    /// What the path delivered while a queue stood at its narrowest hop; 0 while there is none. It sets the pace, and
    /// rises by more with every calm step until the physical estimate is reached again.
    double ceiling_ = 0;
    uint32_t congested_steps_ = 0;  ///< in a row that found the queue no shorter, up to the one that closed last
    uint32_t calm_steps_ = 0;
    uint32_t cuts_ = 0;       ///< of the ceiling, since the queue last cleared
    double queueing_us_ = 0;  ///< the mean wait in the last congested step
    double usual_loss_ = 0;   ///< of the datagrams that the peer reports on, as the steps have lost them lately

    double rate_;  ///< of pacing; may be infinite
    uint32_t notified_kbps_ = 0;
};

}  // namespace jme

// A narrow path in simulated time, and a call over it that one estimator paces: the estimator's decisions meet a hop
// of a given rate and queue, a delay, loss at random and a TCP download beside them, seconds of them in milliseconds.
//
//   source --> tunnel (fragments, window, resends) --> [ hop: rate, tail-dropping queue ] --> delay --> receiver
//                                                  <-- delay <-- acknowledgements, arrival times
//
// The tunnel is a small stand-in for the real one: what an estimator is told, and when, is what the real one tells.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jtunnel/estimator.h"
#include "jtunnel/frame.h"
#include "jtunnel/sequence.h"
#include "jutp/utp_bw.h"

namespace jme::test {

/// The path, and what shares it.
struct path_shape {
    uint32_t kbps = 400;
    uint32_t queue_ms = 250;              ///< of the narrow hop, at its rate
    uint32_t delay_ms = 20;               ///< each way, beside the queue
    double loss = 0;                      ///< at random, before the hop
    std::optional<uint32_t> bulk_from_s;  ///< a TCP download through the hop from then on
    /// The hop's rate changes to `kbps` at `at_s`.
    struct change {
        uint32_t at_s;
        uint32_t kbps;
    };
    std::vector<change> changes;
};

/// What the receiver saw in one second.
struct call_second {
    uint32_t pictures = 0;
    uint32_t share_kbps = 0;          ///< the video's, as the estimate gave it at the end of the second
    std::vector<uint32_t> latencies;  ///< of each picture, from its making to its delivery, in ms
    uint64_t hop_kbps = 0;            ///< all that the hop carried
    uint64_t own_kbps = 0;            ///< of it, the call's datagrams
};

class path_model final : private p2p::estimator_host {
public:
    using estimator_maker = std::function<std::unique_ptr<p2p::estimator>(p2p::estimator_host&)>;

    path_model(const path_shape& shape, const estimator_maker& make, uint32_t seed = 7)
        : shape_(shape), hop_kbps_(shape.kbps), random_(seed), estimator_(make(*this)) {}

    /// Runs the call for `seconds` more, and gives what each of them saw.
    std::vector<call_second> run(uint32_t seconds);

    const p2p::estimator& estimator() const { return *estimator_; }

    /// The links' least rates, as the link manager reports them: the video's floor, and the sound it measures.
    static constexpr uint32_t video_min_kbps = 64;

private:
    static constexpr size_t max_payload = 1244;
    static constexpr size_t frame_overhead = 20;  ///< the tunnel's header and an ack block, roughly
    static constexpr uint32_t window = 64;
    static constexpr uint64_t picture_interval_us = 40'000;
    static constexpr size_t sound_bytes = 7;
    static constexpr size_t bulk_segment = 1500;

    struct message {
        uint64_t queued_us;
        size_t bytes;
        bool picture;
        size_t fragments = 0;
        size_t acked = 0;         ///< fragments
        size_t arrived = 0;       ///< fragments that reached the receiver
        uint64_t arrival_us = 0;  ///< of its last fragment to reach the receiver
    };
    struct fragment {
        size_t message;
        size_t bytes;
        bool first;
        bool acked = false;
        bool arrived = false;
        uint64_t sent_us = 0;
        uint16_t msg_seq = 0;
        bool lost = false;  ///< known lost, and waiting to be sent again
        uint32_t sends = 0;
    };
    struct stream {
        bool urgent;
        std::deque<message> messages;  ///< the first is `base_message`
        size_t base_message = 0;
        std::deque<fragment> fragments;  ///< cut, the first is `base_fragment`
        size_t base_fragment = 0;
        size_t next_unsent = 0;     ///< fragment number
        size_t next_uncut = 0;      ///< message number
        uint64_t delivered_us = 0;  ///< in order, at the receiver
        size_t next_delivered = 0;  ///< message number
    };
    struct packet {
        size_t bytes;
        bool own;
        bool urgent = false;
        size_t number = 0;  ///< of the fragment, or of the bulk segment
        uint16_t msg_seq = 0;
        uint64_t leaves_us = 0;
    };
    struct report {
        uint64_t at_us;
        bool urgent;
        size_t number;
        uint16_t msg_seq;
        uint32_t peer_us;  ///< 0: it never came
    };

    // estimator_host
    uint64_t tick_ms() const override { return now_us_ / 1000; }
    uint64_t now_us() const override { return now_us_; }
    uint32_t committed_kbps() const override { return video_min_kbps + sound_kbps_; }
    uint32_t queue_age_ms(bool urgent) const override;
    p2p::queue_speeds speeds() override { return {}; }
    std::string describe() const override { return "model"; }
    void on_bandwidth(uint32_t kbps) override;

    stream& stream_of(bool urgent) { return urgent ? sound_ : video_; }
    message& message_of(stream& s, size_t number) { return s.messages[number - s.base_message]; }
    fragment& fragment_of(stream& s, size_t number) { return s.fragments[number - s.base_fragment]; }

    void make_media();
    void queue(stream& s, size_t bytes, bool picture);
    void cut(stream& s);
    bool send_one();
    bool send_from(stream& s);
    void put_on_hop(packet p);
    void serve_hop();
    void arrive(const packet& p);
    void take_reports();
    void on_report(const report& r);
    void acknowledge(stream& s, size_t number);
    void deliver(stream& s);
    void retire(stream& s);
    void run_bulk();
    uint32_t in_flight() const;

    const path_shape shape_;
    uint32_t hop_kbps_;
    std::mt19937 random_;
    uint64_t now_us_ = 1'000'000'000;
    uint64_t start_us_ = now_us_;
    std::unique_ptr<p2p::estimator> estimator_;

    uint32_t share_kbps_ = 300;
    uint32_t sound_kbps_ = 1;
    uint64_t next_picture_us_ = now_us_;
    stream video_{.urgent = false};
    stream sound_{.urgent = true};
    uint16_t msg_seq_ = p2p::initial_msg_seq;

    std::deque<packet> hop_;
    size_t hop_bytes_ = 0;
    double hop_credit_ = 0;
    std::deque<report> reports_;  ///< on their way back, in order of time

    // The download: a window of segments that grows by one each round trip, and halves once a round trip on loss.
    // Until its first loss, it doubles each round trip.
    double bulk_window_ = 2;
    uint32_t bulk_in_flight_ = 0;
    std::deque<std::pair<uint64_t, bool>> bulk_acks_;  ///< when each answer comes back, and whether it tells of a loss
    uint64_t bulk_recovery_until_ = 0;

    call_second second_;
    uint64_t second_start_us_ = now_us_;
};

}  // namespace jme::test

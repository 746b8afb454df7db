// How a tunnel learns its bandwidth and paces itself. The tunnel owns its estimator and tells it of every event, under
// the transport's lock; each transport's estimator listens to the events that its method needs.
#pragma once

#include <cstdint>
#include <string>

namespace jme::p2p {

/// What the two queues of a tunnel have moved lately, in kbps.
struct queue_speeds {
    int urgent_send = 0;
    int urgent_recv = 0;
    int normal_send = 0;
    int normal_recv = 0;

    /// Four lines of the status text.
    std::string text() const;
};

/// What an estimator needs of its tunnel.
class estimator_host {
public:
    /// The node's tick, which stands still during a pass, and the running clock.
    virtual uint64_t tick_ms() const = 0;
    virtual uint64_t now_us() const = 0;

    /// What the tunnel's links have reserved or are seen to use. Pacing never goes below it.
    virtual uint32_t committed_kbps() const = 0;

    /// How long the oldest unacknowledged message of a queue has waited; 0 when there is none.
    virtual uint32_t queue_age_ms(bool urgent) const = 0;

    virtual queue_speeds speeds() = 0;
    virtual std::string describe() const = 0;

    virtual void on_bandwidth(uint32_t kbps) = 0;

protected:
    virtual ~estimator_host() = default;
};

inline constexpr uint32_t default_resend_timeout_ms = 2000;

/// User bytes are those of a message after the link layer's header.
class estimator {
public:
    virtual ~estimator() = default;

    virtual void on_message_queued(uint32_t /*user_bytes*/) {}
    virtual void on_fragment_sent(uint32_t /*user_bytes*/, bool /*again*/) {}
    virtual void on_fragment_acked(uint32_t /*user_bytes*/, uint32_t /*delay_ms*/, bool /*completes_message*/) {}

    virtual void on_datagram_sent(uint16_t /*msg_seq*/, size_t /*size*/, uint32_t /*user_bytes*/) {}
    virtual void on_datagram_received(size_t /*size*/) {}

    /// The peer reports when one of our datagrams reached it, on its own clock; 0 when it did not.
    virtual void on_arrival(uint16_t /*msg_seq*/, uint32_t /*peer_us*/) {}

    /// The tunnel leads to its own node.
    virtual void on_loopback() {}

    /// Whether a paced tunnel may send another fragment now.
    virtual bool may_send() const = 0;

    virtual uint32_t resend_timeout_ms() const { return default_resend_timeout_ms; }

    virtual std::string status() const = 0;
};

/// Of a tunnel's estimate, its links share all but one part in this many, so that a burst that has filled the queues
/// drains in seconds instead of sitting there.
inline constexpr uint64_t share_headroom = 10;

/// What a tunnel's links may use of its estimate, in the estimate's unit.
constexpr uint64_t usable_of(uint64_t estimate) {
    return estimate - estimate / share_headroom;
}

/// A kbps is 1,024 bits a second.
constexpr uint64_t kbps_of(uint64_t bytes_per_ms) {
    return bytes_per_ms * 125 / 16;
}
constexpr uint64_t bytes_per_ms_of(uint64_t kbps) {
    return kbps * 16 / 125;
}

}  // namespace jme::p2p

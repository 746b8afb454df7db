// The sending half of one ordered stream: it cuts messages into numbered fragments and keeps them until they are
// acknowledged. It has no socket, clock or lock; its tunnel decides when to send.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "jtunnel/protocol.h"

namespace jme::p2p {

/// A message in up to three pieces. The first is the link layer's header; the others are user bytes.
struct message_pieces {
    byte_span header;
    byte_span buf1;
    byte_span buf2;

    size_t user_bytes() const { return buf1.size() + buf2.size(); }
    size_t size() const { return header.size() + user_bytes(); }
    byte_vector joined() const;
};

class send_queue {
public:
    struct msg_cb {
        byte_vector bytes;
        uint32_t user_bytes = 0;
        std::weak_ptr<void> ref;
        uint64_t queued_tick = 0;
        size_t cut = 0;    ///< bytes that have become fragments
        size_t acked = 0;  ///< bytes of the fragments that are acknowledged
    };

    struct fragment_cb {
        std::list<msg_cb>::iterator message;
        byte_span payload;
        uint32_t user_bytes = 0;
        uint8_t flags = 0;
        uint16_t number = 0;
        uint16_t msg_seq = 0;  ///< of the datagram that carried it last
        uint64_t first_send = 0;
        uint64_t last_send = 0;
        uint32_t sends = 1;
        bool resend_now = false;
        uint64_t lost_at = 0;  ///< when it counts as lost unless it is acknowledged first; 0 for no such time
        bool resent = false;
    };

    struct acked_fragment {
        const msg_cb& message;
        uint32_t user_bytes;
        bool completes_message;
        uint64_t last_send;
        size_t size;       ///< of the payload
        uint16_t msg_seq;  ///< of the datagram that carried it last
        bool resent;
    };

    explicit send_queue(const protocol& rules) : rules_(rules) {}
    /// The first fragment will be the one after `base`. Only before the first is queued.
    void start_after(uint16_t base) { last_number_ = acked_base_ = base; }
    send_queue(const send_queue&) = delete;
    send_queue& operator=(const send_queue&) = delete;

    bool empty() const { return messages_.empty(); }
    bool has_unsent() const { return unsent_ != messages_.end(); }
    bool window_full() const { return rules_.numbers.distance(acked_base_, last_number_) >= rules_.window; }
    uint16_t acked_base() const { return acked_base_; }
    uint32_t age_ms(uint64_t now) const;

    /// The memory that the messages take, roughly.
    size_t backlog() const { return backlog_; }

    void push(const message_pieces& pieces, std::weak_ptr<void> ref, uint64_t now);

    /// Numbers the next fragment and counts it as in flight. Needs `has_unsent` and room in the window.
    fragment_cb& send_next(uint64_t now);

    /// The peer has seen the datagram `tail_msg_seq`, so what went before it and is still unacknowledged was lost.
    /// As datagrams may overtake others by `margin_ms`, where the time `tail_sent` when that one left is known, what
    /// left less than that before it counts as lost only once the rest of the margin has passed: the earliest such
    /// time is returned, 0 for none.
    uint64_t mark_lost(uint16_t tail_msg_seq, std::optional<uint64_t> tail_sent, uint64_t margin_ms, uint64_t now);

    bool resend_due(uint64_t now, uint32_t timeout_ms) const;

    /// Whether a full fragment has been sent `times` over at least `ms` and is still unacknowledged, while of those
    /// acknowledged the last full one left before it and the last shorter one after it.
    bool has_stuck(uint32_t times, uint64_t ms, uint64_t full_acked_sent, uint64_t short_acked_sent,
                   uint64_t now) const;

    /// Makes the oldest fragment in flight the newest. Needs `resend_due`.
    fragment_cb& resend(uint64_t now);

    /// Whether the peer can be acknowledging up to `base` now: what was sent, or an ack that a later one overtook.
    bool could_acknowledge(uint16_t base) const {
        return accepts_base(base) ||
               (rules_.numbers.holds(base) && rules_.numbers.distance(base, acked_base_) < rules_.window);
    }

    /// Retires what `ack` confirms, telling `on_acked` of each fragment. False, with nothing changed, when its base is
    /// behind an earlier one or beyond what was sent.
    template <class Listener>
    bool acknowledge(const queue_ack& ack, const Listener& on_acked) {
        if (!accepts_base(ack.base)) return false;
        std::erase_if(in_flight_, [&](const fragment_cb& fragment) {
            if (!confirms(ack, fragment.number)) return false;
            msg_cb& message = *fragment.message;
            message.acked += fragment.payload.size();
            const bool complete = message.acked == message.bytes.size();
            on_acked(acked_fragment{message, fragment.user_bytes, complete, fragment.last_send, fragment.payload.size(),
                                    fragment.msg_seq, fragment.resent});
            if (complete) remove(fragment.message);
            return true;
        });
        acked_base_ = ack.base;
        return true;
    }

private:
    bool accepts_base(uint16_t base) const;
    bool confirms(const queue_ack& ack, uint16_t number) const;
    void remove(std::list<msg_cb>::iterator message);

    const protocol& rules_;
    std::list<msg_cb> messages_;
    std::list<msg_cb>::iterator unsent_ = messages_.end();  ///< the first message that is not wholly cut
    std::vector<fragment_cb> in_flight_;                    ///< in the order of their last sends
    uint16_t last_number_ = initial_fragment_seq;
    uint16_t acked_base_ = initial_fragment_seq;
    size_t backlog_ = 0;
};

}  // namespace jme::p2p

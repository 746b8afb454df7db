// The receiving half of one ordered stream: it puts fragments in order and joins them into messages. It has no socket,
// clock or lock. Only the thread that drives the node changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "jtunnel/protocol.h"

namespace jme::p2p {

/// A bound on bytes that many holders share: a node's on all partly joined messages. Used under the transport's lock.
class byte_budget {
public:
    /// Asked when the bound is reached by a holder that has `held` bytes: it ends a holder that has more, or says no.
    using make_room = std::function<bool(size_t held)>;

    byte_budget(uint64_t limit, make_room room) : limit_(limit), room_(std::move(room)) {}

    /// False, and nothing taken, when `bytes` more would go beyond the bound and no larger holder can make room.
    bool take(size_t bytes, size_t held) {
        while (bytes > limit_ - used_) {
            if (!room_ || !room_(held)) return false;
        }
        used_ += bytes;
        return true;
    }
    void give_back(size_t bytes) { used_ -= bytes; }
    uint64_t used() const { return used_; }

private:
    const uint64_t limit_;
    const make_room room_;
    uint64_t used_ = 0;
};

class receive_queue {
public:
    enum class verdict {
        repeated,  ///< seen before, or beyond the window
        held,      ///< kept until the gap before it is filled
        in_order,
        too_long,  ///< its message has outgrown `max_message_size` or the budget; the stream cannot go on
    };

    /// What the messages that are not complete yet hold is taken from `budget`, which outlives the queue.
    receive_queue(const protocol& rules, byte_budget& budget) : rules_(rules), budget_(&budget) {}
    receive_queue(const receive_queue&) = delete;
    receive_queue& operator=(const receive_queue&) = delete;
    ~receive_queue() { leave_budget(); }

    /// Gives back what the queue has taken, and takes no more: the stream has ended.
    void leave_budget();

    /// The bytes that the message being joined holds of the budget.
    size_t partial() const { return partial_; }

    /// The peer's first fragment will be the one after `base`.
    void start_after(uint16_t base) { state_ = {.base = base}; }

    /// Whether the peer can be sending this fragment now: one of the window ahead, or a repeat of one of the last.
    bool expects(uint16_t number) const {
        const sequence_space numbers = rules_.numbers;
        return numbers.holds(number) && (numbers.distance(state_.base, number) - 1 < rules_.window ||
                                         numbers.distance(number, state_.base) < rules_.window);
    }

    /// What to tell the peer.
    const queue_ack& state() const { return state_; }

    verdict accept(uint16_t number, uint8_t flags, byte_span payload);

    /// The next complete message. It is valid until this or `accept` is called again.
    std::optional<byte_span> next_message();

private:
    struct held_fragment {
        uint8_t flags = 0;
        byte_vector payload;
    };

    held_fragment& slot_of(uint16_t number) { return slots_[number % rules_.window]; }
    bool join(uint8_t flags, byte_span payload);
    void forget_delivered();

    const protocol& rules_;
    byte_budget* budget_;  ///< none once the stream has ended
    size_t partial_ = 0;   ///< taken from the budget for the message that is being joined
    queue_ack state_{.base = initial_fragment_seq};
    std::vector<held_fragment> slots_;  ///< made at the first gap

    byte_vector joined_;        ///< complete messages, then the start of the next
    std::vector<size_t> ends_;  ///< of the complete ones
    size_t delivered_ = 0;      ///< how many of them were handed out
    bool in_message_ = false;
};

}  // namespace jme::p2p

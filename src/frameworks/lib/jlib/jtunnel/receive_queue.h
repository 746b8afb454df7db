// The receiving half of one ordered stream: it puts fragments in order and joins them into messages. It has no socket,
// clock or lock. Only the thread that drives the node changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jtunnel/protocol.h"

namespace jme::p2p {

class receive_queue {
public:
    enum class verdict {
        repeated,  ///< seen before, or beyond the window
        held,      ///< kept until the gap before it is filled
        in_order,
        too_long,  ///< its message has outgrown `max_message_size`; the stream cannot go on
    };

    explicit receive_queue(const protocol& rules) : rules_(rules) {}

    /// The peer's first fragment will be the one after `base`.
    void start_after(uint16_t base) { state_ = {.base = base}; }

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
    queue_ack state_{.base = initial_fragment_seq};
    std::vector<held_fragment> slots_;  ///< made at the first gap

    byte_vector joined_;        ///< complete messages, then the start of the next
    std::vector<size_t> ends_;  ///< of the complete ones
    size_t delivered_ = 0;      ///< how many of them were handed out
    bool in_message_ = false;
};

}  // namespace jme::p2p

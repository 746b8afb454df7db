// A peer that sends exactly what it is told to, sound or not, to a node on the simulated network.
#pragma once

#include <string_view>

#include "jtunnel/frame.h"
#include "p2p_kit/simulated_internet.h"

namespace jme::test {

class scripted_peer {
public:
    scripted_peer(simulated_internet& internet, const transport& kind, endpoint self, endpoint node)
        : internet_(internet), kind_(kind), self_(self), node_(node) {}

    /// A plain, unnumbered datagram with a good check word.
    void send(uint8_t type, uint8_t flags, byte_span body) {
        const uint16_t none = kind_.is_jutp() ? 0x4000 : 10'000;
        byte_vector bytes;
        byte_writer(bytes).u8(type).u8(flags).le16(none).le16(none).le16(0).put(body);
        send_checked(bytes);
    }

    /// Sends `bytes`, at least a header's worth, with the version and check word put right.
    void send_checked(byte_vector bytes) {
        bytes[0] = static_cast<uint8_t>((bytes[0] & 0x0f) | (kind_.is_jutp() ? 0x20 : 0x10));
        bytes[6] = bytes[7] = 0;
        span_writer(std::span(bytes).subspan(6)).le16(kind_.is_jutp() ? p2p::frame_checksum(bytes) : 0x6a70);
        internet_.inject(self_, node_, bytes);
    }

    void connect(const p2p::connect_body& body) {
        std::array<uint8_t, 2 * p2p::max_frame_size> buffer{};
        span_writer out(buffer);
        p2p::write_connect(out, body);
        send(p2p::msg_connect, 0, out.written());
    }

    /// The next fragment of the normal queue, without an ack block, in a datagram numbered as a connected peer's are.
    void send_fragment(uint8_t flags, byte_span payload) {
        const uint16_t size = kind_.is_jutp() ? 0x4000 : 10'000;
        number_ = static_cast<uint16_t>((number_ + 1) % size);
        msg_seq_ = static_cast<uint16_t>((msg_seq_ + 1) % size);
        byte_vector bytes;
        byte_writer(bytes).u8(p2p::msg_data).u8(flags).le16(size).le16(msg_seq_).le16(0);
        byte_writer(bytes).le16(number_).le16(static_cast<uint16_t>(payload.size())).put(payload);
        send_checked(bytes);
    }

    void send_message(byte_span message) { send_fragment(p2p::first_fragment | p2p::last_fragment, message); }

private:
    simulated_internet& internet_;
    const transport kind_;
    const endpoint self_;
    const endpoint node_;
    uint16_t number_ = p2p::initial_fragment_seq;
    uint16_t msg_seq_ = p2p::initial_msg_seq;
};

}  // namespace jme::test

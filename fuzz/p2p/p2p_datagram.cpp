// Datagrams from four addresses, the first of which has a link already.
// Input: the relay's choice, then for each datagram a control byte, a length of two bytes and the bytes.
#include "echo_relay.h"

namespace jme {

void fuzz(byte_span input) {
    constexpr uint8_t sender_bits = 0x03;
    constexpr uint8_t keep_check_word = 0x04;
    constexpr uint64_t pauses_ms[] = {0, 0, 0, 1, 100, 100, 1100, 2100};
    constexpr uint8_t link_request[] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 0};

    byte_reader in(input);
    test::echo_relay relay(in.u8());
    test::scripted_peer first = relay.peer(2);
    first.connect({.instance = 7, .from_p2pid = "a"});
    first.send_message(link_request);

    for (int count = 0; count < 24 && !in.empty(); ++count) {
        const uint8_t control = in.u8();
        const size_t length = in.le16();
        const byte_span bytes = in.take(std::min(length, in.remaining()));
        const auto host = static_cast<uint8_t>(2 + (control & sender_bits));
        if ((control & keep_check_word) != 0 || bytes.size() < p2p::frame_header_size) {
            relay.internet.inject({test::public_ip(host), 5000}, test::relay_address, bytes);
        } else {
            relay.peer(host).send_checked(to_vector(bytes));
        }
        relay.internet.run_for(pauses_ms[control >> 5]);
    }
}

}  // namespace jme

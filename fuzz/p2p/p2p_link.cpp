// Link messages from two connected peers, "a" and "longer".
// Input: the relay's choice, then for each message a byte that picks the sender, a length byte and the bytes.
#include "echo_relay.h"

namespace jme {

void fuzz(byte_span input) {
    byte_reader in(input);
    test::echo_relay relay(in.u8());
    test::scripted_peer peers[] = {relay.peer(2), relay.peer(3)};
    peers[0].connect({.from_p2pid = "a"});
    peers[1].connect({.from_p2pid = "longer"});

    while (!in.empty()) {
        test::scripted_peer& sender = peers[in.u8() & 1];
        const size_t length = in.u8();
        sender.send_message(in.take(std::min(length, in.remaining())));
        relay.internet.run_for(0);
    }
}

}  // namespace jme

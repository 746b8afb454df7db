// The node that both fuzz targets attack: a relay that accepts links and sends back what it gets.
#pragma once

#include "fuzz.h"
#include "p2p_kit/scripted_peer.h"

namespace jme::test {

inline constexpr endpoint relay_address{public_ip(1), 8606};

/// The low bit of `choice` picks the transport, the next whether the relay paces.
class echo_relay {
public:
    // A choice of 3 takes the second transport and paces; 0 takes the first and does not.
    explicit echo_relay(uint8_t choice) : kind(transports[choice & 1]) {
        node_ = internet.add_node(kind,
                                  {.p2pid = "relay",
                                   .proxy_local = true,
                                   .proxy_port = {relay_address.port},
                                   .send_uniform = (choice & 2) != 0,
                                   .on_link_request = on_link_request,
                                   .on_forward = [](std::string_view, byte_span data) { to_vector(data); }},
                                  {.ip = relay_address.ip});
        // Sees the datagrams on the simulated network and lets them all through. One that is
        // shorter than a frame header or longer than a frame may be ends the run.
        internet.filter = [](const datagram& sent) {
            FUZZ_CHECK(sent.bytes.size() >= p2p::frame_header_size && sent.bytes.size() <= p2p::max_frame_size);
            return true;
        };
    }

    scripted_peer peer(uint8_t host) { return {internet, kind, {public_ip(host), 5000}, relay_address}; }

    const transport kind;
    simulated_internet internet;

private:
    // A request of "no" destroys the link from inside its own callback. Anything else, an empty
    // request included, is accepted.
    static void on_link_request(const p2p::link_ptr& link, byte_span request) {
        if (text_of(request) == "no") {
            p2p::link_destroy(*link);
        } else {
            p2p::link_accept(*link, {.min_kbps = 8, .max_kbps = 64, .overload_size = {9000, 900, 90}, .on_data = echo});
        }
    }

    // Besides the message itself, twenty times its size goes back. One of 255 bytes brings 5100
    // more, so a short input can fill the queue of a link held to 64 kbps.
    static void echo(const p2p::link_ptr& link, byte_span message) {
        p2p::link_send(*link, message, byte_vector(message.size() * 20));
        std::array<char, 1024> status{};
        size_t length = 0;
        // The status must fit its buffer whatever state the send has left the link in.
        FUZZ_CHECK(p2p::link_get_status(*link, status, length) == 0 && length > 0);
    }

    // Declared after `internet` and so destroyed before it: the node goes while its network is
    // still there.
    p2p::node_ptr node_;
};

}  // namespace jme::test

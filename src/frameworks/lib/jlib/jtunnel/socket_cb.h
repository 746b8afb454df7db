// One UDP port of a node, with the datagrams that wait until it has room. The node and the tunnels that send through
// it share it, under the transport's lock.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "jtunnel/log.h"
#include "jtunnel/network.h"

namespace jme::p2p {

class socket_cb {
public:
    socket_cb(const log_target& log, std::unique_ptr<udp_port> port, bool fixed)
        : log_(log), port_(std::move(port)), fixed_(fixed) {}

    udp_port& port() { return *port_; }

    /// One of the ports that a relay listens on.
    bool fixed() const { return fixed_; }

    bool blocked() const { return !queue_.empty(); }

    /// Sends the datagram, or queues it behind those that wait. False when it is lost.
    bool send(byte_span datagram, endpoint peer);

    /// The port has room again.
    void on_send();

    const log_target& log() const { return log_; }
    std::string describe() const;

private:
    struct queued_datagram {
        endpoint peer;
        byte_vector bytes;
    };

    bool enqueue(byte_span datagram, endpoint peer);

    const log_target& log_;
    const std::unique_ptr<udp_port> port_;
    const bool fixed_;
    std::deque<queued_datagram> queue_;
};

using socket_ptr = std::shared_ptr<socket_cb>;

}  // namespace jme::p2p

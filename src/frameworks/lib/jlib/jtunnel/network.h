// What a node needs of the world: UDP ports, a wait and a clock. The system gives them, or a simulation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "jcore/container/bytes.h"
#include "jcore/net/netx_poll.h"
#include "jtunnel/log.h"
#include "platforms/api/socket.h"

namespace jme::p2p {

/// A bound, non-blocking UDP socket. It must not outlive its network.
class udp_port {
public:
    virtual ~udp_port() = default;

    virtual uint16_t number() const = 0;
    virtual os::io_result send_to(byte_span datagram, endpoint peer) = 0;
    virtual os::io_result receive_from(std::span<uint8_t> buffer, endpoint& peer) = 0;

    /// Whether the wait reports room to send, as it always reports datagrams.
    virtual bool watch_writable(bool wanted) = 0;
};

/// The most sockets that a node has open.
inline constexpr size_t max_sockets = 100;

/// Belongs to one node. `wait` runs outside the transport's lock, everything else inside it.
class network {
public:
    virtual ~network() = default;

    /// Port 0 takes any free one. Events of the port carry `id` as `user1`. Null on failure.
    virtual std::unique_ptr<udp_port> open(endpoint local, uintptr_t id) = 0;

    /// As `netx_wait`.
    virtual int wait(std::span<netx_event> events, uint32_t timeout_ms) = 0;
    virtual void wake() = 0;

    /// This host's address, for a connect that goes to `peer`.
    virtual std::optional<uint32_t> local_ip(endpoint peer) = 0;

    virtual uint64_t now_us() const = 0;

    /// A number that nobody else can foretell.
    virtual uint32_t draw() = 0;
};

/// Null when the system has no poll set to give.
std::unique_ptr<network> system_network_create(const log_target& log);

}  // namespace jme::p2p

#include "jtunnel/network.h"

#include <random>

#include "jcore/net/net_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/system.h"

namespace jme::p2p {
namespace {

/// Room for bursts. A system that grants less does so silently.
constexpr int socket_buffer_size = 0xe00000;

constexpr uint32_t usual_events = os::poll_read | os::poll_exception;

class system_port final : public udp_port {
public:
    system_port(netx_poll& poll, os::socket socket, uint16_t number, uintptr_t id)
        : poll_(poll), socket_(std::move(socket)), number_(number), id_(id) {}
    ~system_port() override { netx_ctl(poll_, netx_event_del, socket_.handle()); }

    uint16_t number() const override { return number_; }
    os::io_result send_to(byte_span datagram, endpoint peer) override { return socket_.send_to(datagram, peer); }
    os::io_result receive_from(std::span<uint8_t> buffer, endpoint& peer) override {
        return socket_.receive_from(buffer, peer);
    }
    bool watch_writable(bool wanted) override {
        const netx_event event{.events = wanted ? usual_events | os::poll_write : usual_events, .user1 = id_};
        return netx_ctl(poll_, netx_event_mod, socket_.handle(), event) == 0;
    }

private:
    netx_poll& poll_;
    os::socket socket_;
    const uint16_t number_;
    const uintptr_t id_;
};

/// The source address that the system would choose for a datagram to `peer`. Nothing is sent.
std::optional<uint32_t> routed_source(endpoint peer) {
    os::socket probe(os::socket_type::udp);
    const auto local = probe && probe.connect(peer) ? probe.local_endpoint() : std::nullopt;
    return local ? std::optional(local->ip) : std::nullopt;
}

class system_network final : public network {
public:
    system_network(const log_target& log, std::unique_ptr<netx_poll> poll) : log_(log), poll_(std::move(poll)) {}

    std::unique_ptr<udp_port> open(endpoint local, uintptr_t id) override {
        os::socket socket(os::socket_type::udp);
        const auto bound = socket && socket.bind(local) ? socket.local_endpoint() : std::nullopt;
        if (!bound) {
            const int error = os::last_error();
            P2P_ERR(log_, "@_socket__create", "fail when netx_open(%s): %s", endpoint_text(local).c_str(),
                    os::error_text(error).c_str());
            os::set_last_error(error);
            return nullptr;
        }
        if (!socket.set_receive_buffer(socket_buffer_size) || !socket.set_send_buffer(socket_buffer_size)) {
            P2P_ERR(log_, "@_socket__create", "fail when setsockopt failed with net-errno[%d].", os::last_error());
            return nullptr;
        }
        if (netx_ctl(*poll_, netx_event_add, socket.handle(), {.events = usual_events, .user1 = id}) != 0) {
            P2P_ERR(log_, "@_socket__create", "fail when netx_ctl");
            return nullptr;
        }
        return std::make_unique<system_port>(*poll_, std::move(socket), bound->port, id);
    }

    int wait(std::span<netx_event> events, uint32_t timeout_ms) override {
        return netx_wait(*poll_, events, timeout_ms);
    }
    void wake() override { poll_->wake(); }

    std::optional<uint32_t> local_ip(endpoint peer) override {
        if (!host_ip_) host_ip_ = netx_get_local_ip();
        if (host_ip_ && host_ip_ != loopback_ip) return host_ip_;
        if ((peer.ip >> 24) == (loopback_ip >> 24)) return loopback_ip;
        // A host without a default route can still reach its neighbours. Once asked, the answer is kept, as a probe
        // for every connect would let a flood of them keep the node busy.
        if (!routed_ip_) routed_ip_ = routed_source(peer).value_or(0);
        return *routed_ip_ != 0 ? routed_ip_ : host_ip_;
    }

    uint64_t now_us() const override { return tick_us(); }
    uint32_t draw() override { return random_(); }

private:
    const log_target log_;
    const std::unique_ptr<netx_poll> poll_;
    std::optional<uint32_t> host_ip_;
    std::optional<uint32_t> routed_ip_;  ///< 0 where the system chose none
    std::random_device random_;
};

}  // namespace

std::unique_ptr<network> system_network_create(const log_target& log) {
    auto poll = netx_create(max_sockets);
    if (!poll) return nullptr;
    return std::make_unique<system_network>(log, std::move(poll));
}

}  // namespace jme::p2p

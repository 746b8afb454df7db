/*
 * Wraps the platform's sockets so that a failing step is logged with the system's error and then
 * handed back as an empty socket, -1 or no value. Opening and connecting run as a chain of steps
 * that stops at the first refusal, and the half-made socket goes away with its local variable.
 * Addresses are plain 32-bit numbers with the first octet in the highest byte, which the checks
 * and the text helpers both rely on. Nothing here keeps state between calls.
 */
#include "jcore/net/net_ex.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.net_ex");

namespace jme {
namespace {

// Room for a poll set's worth of connections that come at once, as viewers do when a stream starts: the system drops
// those that find the queue full, and they try again only a second later.
constexpr int listen_backlog = 1024;

// Only the first octet is compared with the loopback's, so the whole block around loopback_ip is
// refused and not just that one address.
bool reaches_others(uint32_t ip) {
    return ip != any_ip && ip >> 24 != loopback_ip >> 24;
}

/// Connecting a UDP socket sends nothing, but makes the system choose the address that it would send from.
std::optional<uint32_t> routed_ip() {
    constexpr endpoint somewhere_outside{0x64646464, 65534};
    os::socket probe(os::socket_type::udp);
    const auto local = probe.connect(somewhere_outside) ? probe.local_endpoint() : std::nullopt;
    // A local address of any_ip means that the system has not chosen one. It counts as no answer,
    // so that netx_get_local_ip() goes on to its next source.
    return local && local->ip != any_ip ? std::optional(local->ip) : std::nullopt;
}

}  // namespace

os::socket netx_open(os::socket_type type, endpoint local, address_reuse reuse) {
    // The caller may tell its own user why.
    const auto failed = [&](const char* step) {
        // Read before logging, because formatting and writing the line may make system calls that
        // replace the error; it is put back below for the caller.
        const int error = os::last_error();
        JME_ERR("netx_open(type[%d], addr[%s]) failed when %s() with syserrno[%d].", static_cast<int>(type),
                endpoint_text(local).c_str(), step, error);
        os::set_last_error(error);
        return os::socket();
    };

    const bool listens = type == os::socket_type::tcp;
    os::socket socket(type);
    if (!socket) return failed("socket");
    // Has to come before bind(), which is where the option takes effect. With port 0 the system
    // picks a free port, so there is nothing to reuse.
    if (reuse == address_reuse::yes && local.port != 0 && !socket.set_reuse_address()) return failed("setsockopt");
    if ((listens || local != endpoint{}) && !socket.bind(local)) return failed("bind");
    if (listens && !socket.listen(listen_backlog)) return failed("listen");
    return socket;
}

os::socket netx_connect_by_addr(endpoint peer, std::optional<endpoint> local) {
    const auto failed = [&](const char* step) {
        JME_ERR("netx_connect_by_addr(addr[%s]) failed when %s() with syserrno[%d].", endpoint_text(peer).c_str(), step,
                os::last_error());
        return os::socket();
    };

    os::socket socket(os::socket_type::tcp);
    if (!socket) return failed("socket");
    // The reuse option again goes before bind(). A refusal of either one is logged as "bind".
    if (local && !(socket.set_reuse_address() && socket.bind(*local))) return failed("bind");
    if (!socket.connect(peer)) return failed("connect");
    return socket;
}

os::socket netx_accept(os::socket& listener, endpoint* peer, os::io_status* status) {
    os::socket connection;
    endpoint address;
    const os::io_result result = listener.accept(connection, address);
    // A caller that accepts until nothing is left ends on would_block each time, so logging it
    // would add a line to every round.
    if (!result.ok() && result.status != os::io_status::would_block) {
        JME_ERR("netx_accept(fd[%s]) failed when accept() with syserrno[%d].", netx_sock_text(listener).c_str(),
                result.error);
    }
    // Both outputs are written on failure too, so test the socket or the status before using the
    // peer's address.
    if (peer) *peer = address;
    if (status) *status = result.status;
    return connection;
}

int netx_set_keepalive(os::socket& socket, uint32_t idle_ms, uint32_t interval_ms) {
    const auto failed = [&](const char* step) {
        JME_ERR("netx_set_keepalive(idle_ms[%u], interval_ms[%u]) failed when %s with err[%d].", idle_ms, interval_ms,
                step, os::last_error());
        return -1;
    };

    if (!socket.enable_keepalive()) return failed("setsockopt(SO_KEEPLIVE)");
    // With both times 0 the system's own settings stay untouched. With one of them 0, only that
    // one is filled in: (60000, 0) sets 60000 and 5000, (0, 1000) sets 7200000 and 1000. When
    // setting the times fails, the result is -1 although keep-alive itself is already on.
    if (idle_ms == 0 && interval_ms == 0) return 0;
    const bool set = socket.set_keepalive_times(idle_ms ? idle_ms : 7'200'000, interval_ms ? interval_ms : 5'000);
    return set ? 0 : failed("WSAIoctl(SIO_KEEPALIVE_VALS)");
}

std::optional<uint32_t> netx_get_local_ip() {
    if (const auto ip = routed_ip()) return ip;
    // A machine's own name often resolves to loopback, so this answer is checked before it is
    // taken.
    if (const auto ip = os::resolve(os::host_name()); ip && reaches_others(*ip)) return ip;

    const std::vector<uint32_t> addresses = os::interface_addresses();
    if (const auto found = std::ranges::find_if(addresses, reaches_others); found != addresses.end()) return *found;
    // No address reaches others, so the first of those left is better than none.
    if (!addresses.empty()) return addresses.front();
    JME_ERR("netx_get_local_ip() fail.");
    return std::nullopt;
}

std::string ip_text(uint32_t ip) {
    return format("%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xff, ip >> 8 & 0xff, ip & 0xff);
}

std::string endpoint_text(endpoint address) {
    return ip_text(address.ip) + ':' + std::to_string(address.port);
}

std::string netx_sock_text(const os::socket& socket) {
    // A socket without a local address prints an empty endpoint, so this can be used in messages
    // about sockets that failed.
    const std::string local = endpoint_text(socket.local_endpoint().value_or(endpoint{}));
    const auto peer = socket.peer_endpoint();
    return peer ? local + "<->" + endpoint_text(*peer) : local;
}

size_t netx_connection_share(size_t wanted, std::optional<size_t> descriptor_limit) {
    if (!descriptor_limit) return std::max<size_t>(wanted, 1);
    // A process with very few descriptors still keeps half of them for itself.
    const size_t limit = *descriptor_limit;
    // With a limit of 1024, 896 are left after the reserve and each server gets up to 448. A limit
    // of 200 is not above 256, so half of it, 100, is shared and each gets up to 50.
    const size_t for_servers = limit > 2 * netx_reserved_descriptors ? limit - netx_reserved_descriptors : limit / 2;
    // The outer max keeps the result at 1 even when `wanted` is 0 or the share rounds down to 0.
    return std::max<size_t>(std::min(wanted, for_servers / netx_servers), 1);
}

}  // namespace jme

// Opening non-blocking IPv4 sockets, with the failures logged. A socket that tests false is a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platforms/api/socket.h"
#include "platforms/api/system.h"

namespace jme {

enum class address_reuse {
    no = 0,
    yes = 1,  ///< lets a server restart on its port; but it also lets two UDP sockets share one
};

/// A listening TCP socket or a UDP socket. With neither an address nor a port, a UDP socket stays unbound and a TCP
/// socket listens on a port of the system's choice.
os::socket netx_open(os::socket_type type, endpoint local, address_reuse reuse = address_reuse::no);

/// Starts a TCP connect. A poll set reports its end as writable, or as an exception when it failed. A host name is
/// looked up first with `netx_lookup`, which does not block.
os::socket netx_connect_by_addr(endpoint peer, std::optional<endpoint> local = {});

/// One waiting connection. `status` tells none waiting, which is not logged, from a failure.
os::socket netx_accept(os::socket& listener, endpoint* peer = nullptr, os::io_status* status = nullptr);

/// Turns TCP keep-alive on. A time of 0 is the default: two hours idle, five seconds between probes. 0 or -1.
int netx_set_keepalive(os::socket& socket, uint32_t idle_ms, uint32_t interval_ms);

/// Descriptors that no server may take: for files, clients, devices and the engine's own.
inline constexpr size_t netx_reserved_descriptors = 128;

/// The servers of a process that share what is left: RTMP and RTSP.
inline constexpr size_t netx_servers = 2;

/// How many connections one server may hold: `wanted`, but no more than its share of the descriptors that the process
/// may open, so that strangers who fill one server leave the rest of the process working. At least 1.
size_t netx_connection_share(size_t wanted, std::optional<size_t> descriptor_limit = os::descriptor_limit());

/// The address by which other machines are most likely to reach this one; loopback as the last resort.
std::optional<uint32_t> netx_get_local_ip();

/// "1.2.3.4" and "1.2.3.4:80".
std::string ip_text(uint32_t ip);
std::string endpoint_text(endpoint address);

/// The local address and, when there is a peer, "<->" and its address.
std::string netx_sock_text(const os::socket& socket);

}  // namespace jme

#include "platforms/api/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock, which they need.
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <climits>

#include "../bsd_sockets.h"

namespace jme::os {
namespace {

/// Winsock is never cleaned up again: that is not allowed while a library unloads, and the process's end does it
/// anyway.
bool start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET native(socket_handle handle) {
    return static_cast<SOCKET>(handle);
}

socket_handle adopt(SOCKET socket) {
    if (socket == INVALID_SOCKET) return no_socket;
    u_long non_blocking = 1;
    ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking);
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return static_cast<socket_handle>(socket);
}

io_result outcome(int count) {
    if (count >= 0) return {io_status::ok, static_cast<size_t>(count)};
    switch (const int error = WSAGetLastError()) {
        case WSAEWOULDBLOCK: return {io_status::would_block, 0, error};
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAECONNREFUSED:
        case WSAENETRESET: return {io_status::reset, 0, error};
        default: return {io_status::failed, 0, error};
    }
}

char* chars(std::span<const uint8_t> data) {
    return reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()));
}

int length(std::span<const uint8_t> data) {
    return static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
}

}  // namespace

socket::socket(socket_type type) {
    if (start_winsock()) handle_ = adopt(::socket(AF_INET, type == socket_type::tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
}

bool socket::bind(endpoint local) {
    socket_address address(local);
    return ::bind(native(handle_), address.get(), address.size) == 0;
}

bool socket::listen(int backlog) {
    return ::listen(native(handle_), backlog) == 0;
}

bool socket::connect(endpoint peer) {
    socket_address address(peer);
    return ::connect(native(handle_), address.get(), address.size) == 0 || WSAGetLastError() == WSAEWOULDBLOCK;
}

io_result socket::accept(socket& connection, endpoint& peer) {
    socket_address address;
    const SOCKET accepted = ::accept(native(handle_), address.get(), &address.size);
    if (accepted == INVALID_SOCKET) return outcome(SOCKET_ERROR);
    connection.close();
    connection.handle_ = adopt(accepted);
    peer = address.to_endpoint();
    return {io_status::ok};
}

io_result socket::send(std::span<const uint8_t> data) {
    return outcome(::send(native(handle_), chars(data), length(data), 0));
}

io_result socket::send_pieces(std::span<const std::span<const uint8_t>> pieces) {
    WSABUF buffers[max_send_pieces];
    const auto count = static_cast<DWORD>(std::min(pieces.size(), max_send_pieces));
    for (DWORD i = 0; i < count; ++i) buffers[i] = {static_cast<u_long>(length(pieces[i])), chars(pieces[i])};
    DWORD sent = 0;
    if (WSASend(native(handle_), buffers, count, &sent, 0, nullptr, nullptr) != 0) return outcome(SOCKET_ERROR);
    return {io_status::ok, sent};
}

io_result socket::receive(std::span<uint8_t> buffer) {
    const int count = recv(native(handle_), chars(buffer), length(buffer), 0);
    return count == 0 && !buffer.empty() ? io_result{io_status::closed} : outcome(count);
}

io_result socket::send_to(std::span<const uint8_t> datagram, endpoint peer) {
    socket_address address(peer);
    return outcome(sendto(native(handle_), chars(datagram), length(datagram), 0, address.get(), address.size));
}

io_result socket::receive_from(std::span<uint8_t> buffer, endpoint& peer) {
    socket_address address;
    const io_result result =
        outcome(recvfrom(native(handle_), chars(buffer), length(buffer), 0, address.get(), &address.size));
    peer = address.to_endpoint();
    return result.error == WSAEMSGSIZE ? io_result{io_status::ok, buffer.size()} : result;
}

std::optional<endpoint> socket::local_endpoint() const {
    return query_endpoint(native(handle_), getsockname);
}

std::optional<endpoint> socket::peer_endpoint() const {
    return query_endpoint(native(handle_), getpeername);
}

int socket::take_error() {
    return pending_error(native(handle_));
}

bool socket::set_reuse_address() {
    return set_option(native(handle_), SOL_SOCKET, SO_REUSEADDR, 1);
}

bool socket::set_no_delay() {
    return set_option(native(handle_), IPPROTO_TCP, TCP_NODELAY, 1);
}

size_t socket::unsent_bytes() const {
    return 0;
}

/// The system tells nobody how much it holds, so it is given little to hold.
bool socket::bound_unseen_backlog() {
    constexpr int unseen_backlog = 64 << 10;
    return set_send_buffer(unseen_backlog);
}

bool socket::set_send_buffer(int bytes) {
    return set_option(native(handle_), SOL_SOCKET, SO_SNDBUF, bytes);
}

bool socket::set_receive_buffer(int bytes) {
    return set_option(native(handle_), SOL_SOCKET, SO_RCVBUF, bytes);
}

bool socket::enable_keepalive() {
    return set_option(native(handle_), SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool socket::set_keepalive_times(uint32_t idle_ms, uint32_t interval_ms) {
    tcp_keepalive times{1, idle_ms, interval_ms};
    DWORD returned = 0;
    return WSAIoctl(native(handle_), SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr,
                    nullptr) == 0;
}

bool socket::shutdown_send() {
    return ::shutdown(native(handle_), SD_SEND) == 0;
}

void socket::close() {
    if (handle_ != no_socket) closesocket(native(std::exchange(handle_, no_socket)));
}

std::optional<uint32_t> resolve(const std::string& host) {
    return start_winsock() ? look_up(host) : std::nullopt;
}

std::string host_name() {
    return start_winsock() ? own_name() : "";
}

std::vector<uint32_t> interface_addresses() {
    ULONG size = 0;
    GetIpAddrTable(nullptr, &size, FALSE);
    std::vector<MIB_IPADDRTABLE> storage(size / sizeof(MIB_IPADDRTABLE) + 1);
    if (GetIpAddrTable(storage.data(), &size, FALSE) != NO_ERROR) return {};

    std::vector<uint32_t> addresses;
    for (const MIB_IPADDRROW& row : std::span(&storage[0].table[0], storage[0].dwNumEntries)) {
        if (row.dwAddr != 0) addresses.push_back(ntohl(row.dwAddr));
    }
    return addresses;
}

}  // namespace jme::os

#include "platforms/api/socket.h"

#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "../bsd_sockets.h"
#include "retry.h"

namespace jme::os {
namespace {

int fd(socket_handle handle) {
    return static_cast<int>(handle);
}

io_result outcome(ssize_t count) {
    if (count >= 0) return {io_status::ok, static_cast<size_t>(count)};
    switch (const int error = errno) {
        case EAGAIN: return {io_status::would_block, 0, error};
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case EPIPE: return {io_status::reset, 0, error};
        default: return {io_status::failed, 0, error};
    }
}

}  // namespace

socket::socket(socket_type type)
    : handle_(
          ::socket(AF_INET, (type == socket_type::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

bool socket::bind(endpoint local) {
    socket_address address(local);
    return ::bind(fd(handle_), address.get(), address.size) == 0;
}

bool socket::listen(int backlog) {
    return ::listen(fd(handle_), backlog) == 0;
}

bool socket::connect(endpoint peer) {
    socket_address address(peer);
    return ::connect(fd(handle_), address.get(), address.size) == 0 || errno == EINPROGRESS || errno == EINTR;
}

io_result socket::accept(socket& connection, endpoint& peer) {
    socket_address address;
    const int accepted =
        retry([&] { return accept4(fd(handle_), address.get(), &address.size, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (accepted < 0) return outcome(accepted);
    connection.close();
    connection.handle_ = accepted;
    peer = address.to_endpoint();
    return {io_status::ok};
}

io_result socket::send(std::span<const uint8_t> data) {
    return outcome(retry([&] { return ::send(fd(handle_), data.data(), data.size(), MSG_NOSIGNAL); }));
}

io_result socket::send_pieces(std::span<const std::span<const uint8_t>> pieces) {
    iovec vectors[max_send_pieces];
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = std::min(pieces.size(), max_send_pieces);
    for (size_t i = 0; i < message.msg_iovlen; ++i) {
        vectors[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
    }
    return outcome(retry([&] { return sendmsg(fd(handle_), &message, MSG_NOSIGNAL); }));
}

io_result socket::receive(std::span<uint8_t> buffer) {
    const ssize_t count = retry([&] { return recv(fd(handle_), buffer.data(), buffer.size(), 0); });
    return count == 0 && !buffer.empty() ? io_result{io_status::closed} : outcome(count);
}

io_result socket::send_to(std::span<const uint8_t> datagram, endpoint peer) {
    socket_address address(peer);
    return outcome(retry([&] {
        return sendto(fd(handle_), datagram.data(), datagram.size(), MSG_NOSIGNAL, address.get(), address.size);
    }));
}

io_result socket::receive_from(std::span<uint8_t> buffer, endpoint& peer) {
    socket_address address;
    const io_result result = outcome(
        retry([&] { return recvfrom(fd(handle_), buffer.data(), buffer.size(), 0, address.get(), &address.size); }));
    peer = address.to_endpoint();
    return result;
}

std::optional<endpoint> socket::local_endpoint() const {
    return query_endpoint(fd(handle_), getsockname);
}

std::optional<endpoint> socket::peer_endpoint() const {
    return query_endpoint(fd(handle_), getpeername);
}

int socket::take_error() {
    return pending_error(fd(handle_));
}

size_t socket::unsent_bytes() const {
    int unsent = 0;
    return handle_ != no_socket && ioctl(fd(handle_), SIOCOUTQ, &unsent) == 0 && unsent > 0
               ? static_cast<size_t>(unsent)
               : 0;
}

bool socket::bound_unseen_backlog() {
    return true;
}

bool socket::set_reuse_address() {
    return set_option(fd(handle_), SOL_SOCKET, SO_REUSEADDR, 1);
}

bool socket::set_no_delay() {
    return set_option(fd(handle_), IPPROTO_TCP, TCP_NODELAY, 1);
}

bool socket::set_send_buffer(int bytes) {
    return set_option(fd(handle_), SOL_SOCKET, SO_SNDBUF, bytes);
}

bool socket::set_receive_buffer(int bytes) {
    return set_option(fd(handle_), SOL_SOCKET, SO_RCVBUF, bytes);
}

bool socket::enable_keepalive() {
    return set_option(fd(handle_), SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool socket::set_keepalive_times(uint32_t idle_ms, uint32_t interval_ms) {
    const auto seconds = [](uint32_t ms) { return static_cast<int>(std::clamp(ms / 1000, 1u, 32767u)); };
    return set_option(fd(handle_), IPPROTO_TCP, TCP_KEEPIDLE, seconds(idle_ms)) &&
           set_option(fd(handle_), IPPROTO_TCP, TCP_KEEPINTVL, seconds(interval_ms));
}

bool socket::shutdown_send() {
    return ::shutdown(fd(handle_), SHUT_WR) == 0;
}

void socket::close() {
    if (handle_ != no_socket) ::close(fd(std::exchange(handle_, no_socket)));
}

std::optional<uint32_t> resolve(const std::string& host) {
    return look_up(host);
}

std::string host_name() {
    return own_name();
}

std::vector<uint32_t> interface_addresses() {
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(first, freeifaddrs);

    std::vector<uint32_t> addresses;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP)) {
            addresses.push_back(socket_address(*entry->ifa_addr).to_endpoint().ip);
        }
    }
    return addresses;
}

}  // namespace jme::os

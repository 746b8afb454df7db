// Non-blocking IPv4 sockets, readiness and name resolution. After a failure, `last_error()` tells why.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace jme {

/// An IPv4 address and port, both as plain numbers: 127.0.0.1 is 0x7f000001.
struct endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;

    auto operator<=>(const endpoint&) const = default;
};

inline constexpr uint32_t any_ip = 0;
inline constexpr uint32_t loopback_ip = 0x7f000001;

}  // namespace jme

namespace jme::os {

using socket_handle = intptr_t;
inline constexpr socket_handle no_socket = -1;

enum class socket_type { tcp = 1, udp = 2 };

enum class io_status {
    ok,
    would_block,  ///< try again when the socket is ready
    closed,       ///< a TCP peer has ended its stream in order
    reset,        ///< the peer is gone; on UDP only the echo of an earlier datagram, and the socket stays usable
    failed,
};

struct io_result {
    io_status status = io_status::failed;
    size_t size = 0;  ///< bytes moved
    int error = 0;    ///< the system's code, for logs

    bool ok() const { return status == io_status::ok; }
};

/// Owns one socket. No call blocks, raises a signal or fails for being interrupted; children do not inherit it.
class socket {
public:
    socket() = default;
    explicit socket(socket_type type);
    socket(socket&& other) noexcept : handle_(std::exchange(other.handle_, no_socket)) {}
    socket& operator=(socket other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~socket() { close(); }

    explicit operator bool() const { return handle_ != no_socket; }
    socket_handle handle() const { return handle_; }

    bool bind(endpoint local);
    bool listen(int backlog);

    /// True when connected or under way; a `poller` reports the outcome as writable or as an exception.
    bool connect(endpoint peer);

    /// Takes one waiting connection into `connection`.
    io_result accept(socket& connection, endpoint& peer);

    io_result send(std::span<const uint8_t> data);

    /// Sends the pieces as one write, or as one datagram. On TCP only the first `max_send_pieces` are looked at.
    io_result send_pieces(std::span<const std::span<const uint8_t>> pieces);
    static constexpr size_t max_send_pieces = 64;

    io_result receive(std::span<uint8_t> buffer);
    io_result send_to(std::span<const uint8_t> datagram, endpoint peer);

    /// A datagram longer than `buffer` is cut.
    io_result receive_from(std::span<uint8_t> buffer, endpoint& peer);

    std::optional<endpoint> local_endpoint() const;
    std::optional<endpoint> peer_endpoint() const;

    /// Why a connect failed, or 0. Reading clears it.
    int take_error();

    /// Bytes that were sent and that the system still holds for the peer, unsent or unacknowledged. 0 where the
    /// system cannot tell; there `bound_unseen_backlog` keeps that share small.
    size_t unsent_bytes() const;
    bool bound_unseen_backlog();

    bool set_reuse_address();
    bool set_no_delay();
    bool set_send_buffer(int bytes);
    bool set_receive_buffer(int bytes);
    bool enable_keepalive();
    bool set_keepalive_times(uint32_t idle_ms, uint32_t interval_ms);

    /// Sends the end of the stream after what is queued, and keeps reading open.
    bool shutdown_send();

    void close();

private:
    socket_handle handle_ = no_socket;
};

inline constexpr uint32_t poll_read = 0x1;       ///< data, a waiting connection, or the end of the stream
inline constexpr uint32_t poll_write = 0x2;      ///< room to send, or a connect that succeeded
inline constexpr uint32_t poll_exception = 0x4;  ///< a connect that failed, or out-of-band data
inline constexpr uint32_t poll_invalid = 0x8;    ///< the handle is no open socket; reported whether wanted or not

/// A socket that a wait found ready.
struct poll_ready {
    socket_handle handle = no_socket;
    uint32_t token = 0;  ///< as given to `poller::watch`
    uint32_t ready = 0;  ///< only bits that were wanted, or `poll_invalid`
};

/// Waits for the sockets it watches, and costs each wait what is ready rather than what is watched where the system
/// allows. One thread waits at a time; any thread may change what is watched, also during a wait, which the change
/// reaches.
class poller {
public:
    static constexpr size_t max_entries = 1024;

    /// Tokens are below this.
    static constexpr uint32_t token_limit = uint32_t{1} << 29;

    /// Null when the system has no sockets to give.
    static std::unique_ptr<poller> create();

    virtual ~poller() = default;

    /// Why a watch was refused, or that it was not.
    enum class watch_answer { watched, not_a_socket, full };

    /// Starts, changes or ends the watch of `handle`: it wanted `was` until now (0 when not watched) and wants
    /// `wanted` from now on (0: not watched). `token` comes back with its reports, and tells them from those of an
    /// earlier socket of the same number. The caller makes the calls for one handle in order and ends the watch
    /// before it closes the socket.
    virtual watch_answer watch(socket_handle handle, uint32_t was, uint32_t wanted, uint32_t token) = 0;

    /// Fills `ready` with sockets that are ready, each once, and returns their number: at once when some are,
    /// else on `wake` or after the time-out (0). -1 when the wait itself failed. A socket that was closed while
    /// watched is reported once as `poll_invalid`, where the system tells, and is watched no longer.
    virtual int wait(std::span<poll_ready> ready, uint32_t timeout_ms) = 0;

    /// Ends the wait that is running, or else the next one.
    virtual void wake() = 0;
};

/// The first IPv4 address of a host name or dotted text. Blocks while a name is looked up.
std::optional<uint32_t> resolve(const std::string& host);

std::string host_name();

/// The addresses of the interfaces that are up, loopback included.
std::vector<uint32_t> interface_addresses();

}  // namespace jme::os

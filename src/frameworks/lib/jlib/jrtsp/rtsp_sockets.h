// The sockets of the RTSP module, with their send queues. All are used under the module's lock.
#pragma once

#include <deque>
#include <optional>

#include "jcore/container/byte_queue.h"
#include "jcore/net/netx_poll.h"
#include "jrtsp/rtp_packet.h"

namespace jme {

/// A socket that is in a poll set for as long as it is open. The set must outlast that.
class polled_socket {
public:
    polled_socket() = default;
    polled_socket(const polled_socket&) = delete;
    polled_socket& operator=(const polled_socket&) = delete;
    ~polled_socket() { close(); }

    /// False when the set has no room; the socket is closed then.
    bool open(netx_poll& poll, os::socket socket, const netx_event& event);
    void close();

    void watch_write(bool wanted);
    bool watches_write() const { return (event_.events & os::poll_write) != 0; }

    explicit operator bool() const { return static_cast<bool>(socket_); }
    os::socket* operator->() { return &socket_; }
    const os::socket* operator->() const { return &socket_; }

private:
    netx_poll* poll_ = nullptr;
    os::socket socket_;
    netx_event event_;
};

/// A TCP connection. What is sent leaves at once if it can; otherwise it waits for `flush`.
class rtsp_connection {
public:
    /// With more than this waiting, samples are dropped.
    static constexpr size_t max_media_backlog = 4 << 20;

    /// Only a peer that goes on asking while it reads nothing gets this far behind.
    static constexpr size_t max_backlog = 16 << 20;

    void send(std::string_view message);

    /// Sends all packets as frames of that channel number, or none.
    bool send(const rtp_packet_list& packets, uint8_t number);

    /// One frame, such as a report, which is small enough to go whatever waits.
    void send_frame(byte_span packet, uint8_t number);

    /// Closes the socket and forgets what waits.
    void reset();

    /// False when the connection has failed.
    bool flush();

    size_t backlog() const { return queue_.size(); }

    polled_socket socket;

private:
    void start_sending();
    std::span<const rtp_out_packet> send_directly(std::span<const rtp_out_packet> packets, uint8_t number);

    byte_queue queue_;
};

/// The socket from which the module sends all its datagrams.
class rtp_sender {
public:
    static constexpr size_t max_backlog = 2 << 20;

    /// Takes all packets, or none when too many wait already.
    bool send(const rtp_packet_list& packets, endpoint peer);

    /// One datagram, such as a report, which is small enough to go whatever waits.
    void send(byte_span packet, endpoint peer);
    void flush();

    polled_socket socket;

private:
    struct datagram {
        endpoint peer;
        byte_vector bytes;
    };

    bool try_send(const datagram& item);
    void queue(const datagram& item);

    datagram current_;
    std::deque<datagram> waiting_;
    size_t backlog_ = 0;
};

struct rtp_port_pair {
    uint16_t port = 0;  ///< even; RTCP has the next
    os::socket rtp;
    os::socket rtcp;
};

/// Hands out UDP ports in rotation, so that late packets for one session do not reach the next.
class rtp_port_range {
public:
    /// Zeros, and an end that leaves no room, stand for the defaults.
    rtp_port_range(uint16_t udp_min, uint16_t udp_max);

    friend std::optional<rtp_port_pair> rtsp_rtp_get_port_pair(rtp_port_range& range);

private:
    uint32_t first_;
    uint32_t end_;
    uint32_t next_;
};

}  // namespace jme

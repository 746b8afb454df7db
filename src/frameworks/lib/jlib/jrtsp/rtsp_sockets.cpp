#include "jrtsp/rtsp_sockets.h"

#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jrtsp/rtsp_input.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_sockets");

namespace jme {
namespace {

constexpr uint32_t default_udp_min = 10'000;
constexpr uint32_t default_udp_max = 20'000;
constexpr int rtp_receive_buffer = 1 << 20;

/// What a connection keeps of its send queue once it has caught up; a key picture may leave it far more.
constexpr size_t kept_queue_size = 16 << 10;

/// A port that is taken is no failure worth a log line. Without address reuse, no two sessions can share one.
os::socket bind_udp(uint32_t port) {
    os::socket socket(os::socket_type::udp);
    if (socket && !socket.bind({any_ip, static_cast<uint16_t>(port)})) socket.close();
    return socket;
}

}  // namespace

bool polled_socket::open(netx_poll& poll, os::socket socket, const netx_event& event) {
    close();
    if (netx_ctl(poll, netx_event_add, socket.handle(), event) != 0) return false;
    poll_ = &poll;
    socket_ = std::move(socket);
    event_ = event;
    return true;
}

void polled_socket::close() {
    if (!socket_) return;
    netx_ctl(*poll_, netx_event_del, socket_.handle());
    socket_.close();
}

void polled_socket::watch_write(bool wanted) {
    if (!socket_ || wanted == watches_write()) return;
    event_.events ^= os::poll_write;
    netx_ctl(*poll_, netx_event_mod, socket_.handle(), event_);
}

void rtsp_connection::send(std::string_view message) {
    queue_.append(bytes_of(message));
    start_sending();
}

/// The viewers of a stream share its samples: what the socket takes at once goes from there, and only what it does not
/// take is copied to wait.
bool rtsp_connection::send(const rtp_packet_list& packets, uint8_t number) {
    if (backlog() > max_media_backlog) return false;
    std::span<const rtp_out_packet> rest = packets;
    if (queue_.empty() && socket) rest = send_directly(rest, number);
    for (const rtp_out_packet& packet : rest) {
        if (packet.size() > UINT16_MAX) continue;
        span_writer out(queue_.prepare(rtsp_frame_header_size + packet.size()));
        out.u8(rtsp_frame_mark).u8(number).be16(static_cast<uint16_t>(packet.size()));
        queue_.commit(out.put(packet.head()).put(packet.body()).size());
    }
    start_sending();
    return true;
}

/// Returns the packets that did not go; the rest of one that went in part waits already.
std::span<const rtp_out_packet> rtsp_connection::send_directly(std::span<const rtp_out_packet> packets,
                                                               uint8_t number) {
    constexpr size_t pieces_per_packet = 3;
    constexpr size_t packets_per_write = os::socket::max_send_pieces / pieces_per_packet;
    std::array<std::array<uint8_t, rtsp_frame_header_size>, packets_per_write> headers;
    std::array<byte_span, packets_per_write * pieces_per_packet> pieces;
    while (!packets.empty()) {
        size_t count = 0, pieces_used = 0;
        for (; count < std::min(packets.size(), packets_per_write); ++count) {
            const rtp_out_packet& packet = packets[count];
            if (packet.size() > UINT16_MAX) break;
            span_writer(headers[count]).u8(rtsp_frame_mark).u8(number).be16(static_cast<uint16_t>(packet.size()));
            for (const byte_span piece : {byte_span(headers[count]), packet.head(), packet.body()}) {
                pieces[pieces_used++] = piece;
            }
        }
        if (count == 0) return packets;
        const os::io_result sent = socket->send_pieces(std::span(pieces).first(pieces_used));
        if (!sent.ok()) return packets;
        // Whatever of a packet went in part waits, so that the next frame starts where it should.
        size_t left = sent.size;
        for (size_t piece = 0; piece < pieces_used; ++piece) {
            if (left >= pieces[piece].size()) {
                left -= pieces[piece].size();
                continue;
            }
            const size_t packet = piece / pieces_per_packet;
            for (size_t part = piece; part < (packet + 1) * pieces_per_packet; ++part) {
                queue_.append(pieces[part].subspan(part == piece ? left : 0));
            }
            return packets.subspan(packet + 1);
        }
        packets = packets.subspan(count);
    }
    return packets;
}

void rtsp_connection::send_frame(byte_span packet, uint8_t number) {
    if (packet.size() > UINT16_MAX) return;
    span_writer out(queue_.prepare(rtsp_frame_header_size + packet.size()));
    out.u8(rtsp_frame_mark).u8(number).be16(static_cast<uint16_t>(packet.size()));
    queue_.commit(out.put(packet).size());
    start_sending();
}

void rtsp_connection::reset() {
    socket.close();
    queue_.clear();
}

/// A failure leaves the bytes waiting, so the thread that polls meets it again and closes the session there.
void rtsp_connection::start_sending() {
    if (socket && !socket.watches_write()) flush();
}

bool rtsp_connection::flush() {
    os::io_result sent{os::io_status::ok};
    if (!queue_.empty()) sent = socket->send(queue_.data());
    if (sent.ok()) queue_.consume(sent.size);
    queue_.shrink(kept_queue_size);
    if (sent.status == os::io_status::failed) JME_ERR("meet err when send() with sys errno[%d].", sent.error);
    socket.watch_write(!queue_.empty());
    return sent.ok() || sent.status == os::io_status::would_block;
}

bool rtp_sender::send(const rtp_packet_list& packets, endpoint peer) {
    if (backlog_ > max_backlog) return false;
    current_.peer = peer;
    for (const rtp_out_packet& packet : packets) {
        current_.bytes.clear();
        byte_writer(current_.bytes).put(packet.head()).put(packet.body());
        if (waiting_.empty() && try_send(current_)) continue;
        queue(current_);
    }
    socket.watch_write(!waiting_.empty());
    return true;
}

void rtp_sender::send(byte_span packet, endpoint peer) {
    current_.peer = peer;
    current_.bytes.assign(packet.begin(), packet.end());
    if (!waiting_.empty() || !try_send(current_)) queue(current_);
    socket.watch_write(!waiting_.empty());
}

void rtp_sender::queue(const datagram& item) {
    waiting_.push_back(item);
    backlog_ += item.bytes.size();
}

void rtp_sender::flush() {
    while (!waiting_.empty() && try_send(waiting_.front())) {
        backlog_ -= waiting_.front().bytes.size();
        waiting_.pop_front();
    }
    socket.watch_write(!waiting_.empty());
}

/// False when the datagram has to wait. One that fails is dropped: it must not hold up the other sessions.
bool rtp_sender::try_send(const datagram& item) {
    const os::io_result sent = socket->send_to(item.bytes, item.peer);
    if (sent.status == os::io_status::failed) {
        JME_ERR("send rtp data to remote{%s} with net-errno[%d].", endpoint_text(item.peer).c_str(), sent.error);
    }
    return sent.status != os::io_status::would_block;
}

rtp_port_range::rtp_port_range(uint16_t udp_min, uint16_t udp_max)
    : first_(udp_min == 0 ? default_udp_min : udp_min + udp_min % 2),
      end_(udp_max > udp_min + 4 ? udp_max : default_udp_max),
      next_(first_) {}

std::optional<rtp_port_pair> rtsp_rtp_get_port_pair(rtp_port_range& range) {
    const uint32_t pairs = range.end_ > range.first_ ? (range.end_ - range.first_) / 2 : 0;
    for (uint32_t tried = 0; tried < pairs; ++tried) {
        if (range.next_ + 1 >= range.end_) range.next_ = range.first_;
        const uint32_t port = std::exchange(range.next_, range.next_ + 2);
        rtp_port_pair pair{static_cast<uint16_t>(port), bind_udp(port), bind_udp(port + 1)};
        if (!pair.rtp || !pair.rtcp) continue;
        pair.rtp.set_receive_buffer(rtp_receive_buffer);
        return pair;
    }
    JME_ERR("rtsp_rtp_get_port_pair() failed when open rtp and rtcp port[%u-%u].", range.first_, range.end_);
    return std::nullopt;
}

}  // namespace jme

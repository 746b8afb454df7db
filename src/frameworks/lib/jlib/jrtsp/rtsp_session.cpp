#include "jrtsp/rtsp_session.h"

#include "jcore/log/printf_ex.h"
#include "jcore/sys/scoped_unlock.h"
#include "jcore/time/tick.h"
#include "jrtsp/rtsp_client.h"
#include "jrtsp/rtsp_mod.h"
#include "jrtsp/rtsp_server.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_session");

namespace jme {
namespace {

constexpr int playing_send_buffer = 1 << 20;

/// Enough to keep up with a burst, few enough that a flood leaves the other sessions their turn.
constexpr int datagrams_per_turn = 64;

/// The sockets of a session as poll reports name them: RTP and RTCP of video, the same of audio, the connection.
constexpr uintptr_t connection_socket = 4;
constexpr uintptr_t udp_socket(rtsp_media media, bool rtcp) {
    return 2 * static_cast<uintptr_t>(media) + rtcp;
}

}  // namespace

rtsp_session::rtsp_session(rtsp_mod& mod, uintptr_t id, endpoint peer)
    : mod_(mod), lock_(mod.lock), id_(id), peer_(peer), last_active_ms_(tick_ms32()) {}

bool rtsp_session::open(os::socket connection, bool connecting) {
    connection.set_no_delay();
    const uint32_t events = os::poll_read | os::poll_exception | (connecting ? os::poll_write : 0);
    return connection_.socket.open(*mod_.poll, std::move(connection), {events, id_, connection_socket});
}

void rtsp_session::begin_as_client(rtsp_kind kind, const rtsp_target& target, std::shared_ptr<rtsp_session_user> user) {
    dialog_ = std::make_unique<rtsp_client>(static_cast<rtsp_dialog_host&>(*this), kind, target);
    user_ = std::move(user);
}

void rtsp_session::begin_as_server() {
    dialog_ = std::make_unique<rtsp_server>(static_cast<rtsp_dialog_host&>(*this));
}

void rtsp_session::close() {
    if (std::exchange(closed_, true)) return;
    const auto self = shared_from_this();
    connection_.socket.close();
    close_ports(rtsp_media::video);
    close_ports(rtsp_media::audio);
    mod_.forget(id_);

    if (rtsp_session* other = tunnel_get_ ? tunnel_get_ : tunnel_post_) {
        tunnel_get_ = tunnel_post_ = other->tunnel_get_ = other->tunnel_post_ = nullptr;
        other->close();
    }
    if (auto user = std::move(user_)) {
        const scoped_unlock unlocked(*lock_);
        std::exchange(user, nullptr)->on_close(dialog_->url());
    }
}

void rtsp_session::on_tick(uint32_t now) {
    // The POST half of a tunnel is quiet most of the time, and lives as long as the other.
    if (!tunnel_get_ && tick_diff(now, last_active_ms_) > idle_timeout_ms) {
        JME_WARN("meet timeout %s server time[%u] session time [%u] . then close it.", dialog_->describe().c_str(), now,
                 last_active_ms_);
        close();
    } else if (draining_ && connection_.backlog() == 0) {
        close();
    } else {
        dialog_->on_tick(now);
    }
}

void rtsp_session::touch() {
    last_active_ms_ = tick_ms32();
}

bool rtsp_session::fail(const char* reason) const {
    JME_ERR("rtsp__on_tcp_recv_data(%s) %s.", dialog_->describe().c_str(), reason);
    return false;
}

/// The user may go with the reference taken here, so that too is dropped outside the lock.
int rtsp_session::call_user(auto callback) {
    auto user = user_;
    if (!user) return 0;
    const scoped_unlock unlocked(*lock_);
    return callback(*std::exchange(user, nullptr));
}

bool rtsp_session::on_req(rtsp_kind kind, std::string_view path) {
    const rtsp_on_req& ask =
        kind == rtsp_kind::server_play ? mod_.params.server_play_on_req : mod_.params.server_record_on_req;
    std::shared_ptr<rtsp_session_user> user;
    {
        const scoped_unlock unlocked(*lock_);
        user = ask(shared_from_this(), path);
    }
    if (closed_) {
        const scoped_unlock unlocked(*lock_);
        user.reset();
        return false;
    }
    user_ = std::move(user);
    return user_ != nullptr;
}

bool rtsp_session::on_ctrl(const rtsp_ctrl_req& ctrl) {
    const int result = call_user([&](rtsp_session_user& user) { return user.on_ctrl(ctrl); });
    if (result != 0) JME_WARN("rtsp__on_ctrl(%s) on_ctrl ret[%d].", dialog_->describe().c_str(), result);
    return result == 0;
}

void rtsp_session::on_ready(uintptr_t socket, uint32_t events) {
    if (socket != connection_socket) {
        on_udp_recv(static_cast<rtsp_media>(socket / 2), socket % 2 != 0);
    } else if (!serve_connection(events)) {
        close();
    }
}

bool rtsp_session::serve_connection(uint32_t events) {
    if ((events & os::poll_read) && !on_tcp_recv()) return false;
    if (closed_ || (events & os::poll_exception)) return false;
    return !(events & os::poll_write) || connection_.flush();
}

bool rtsp_session::on_tcp_recv() {
    const os::io_result received = connection_.socket->receive(input_.prepare());
    if (received.status == os::io_status::failed) {
        JME_ERR("rtsp__on_tcp_recv(%s) failed when recv() with sys errno[%d].", dialog_->describe().c_str(),
                received.error);
    }
    if (!received.ok()) return received.status == os::io_status::would_block;

    // After the last reply, input is read only to be thrown away.
    const auto listening = [&] { return !closed_ && !(tunnel_get_ ? tunnel_get_ : this)->draining_; };
    if (listening()) input_.commit(received.size);
    while (listening()) {
        const rtsp_input::unit unit = input_.next();
        if (unit == rtsp_input::unit::needs_more) break;
        if (!on_tcp_recv_data(unit)) {
            JME_WARN("rtsp__on_tcp_recv(%s) deal with recv data meet something error.", dialog_->describe().c_str());
            return false;
        }
    }
    return true;
}

bool rtsp_session::on_tcp_recv_data(rtsp_input::unit unit) {
    const auto addressee = (tunnel_get_ ? tunnel_get_ : this)->shared_from_this();
    switch (unit) {
        case rtsp_input::unit::frame: return addressee->on_frame(input_.frame_channel(), input_.frame_payload());
        case rtsp_input::unit::message: return addressee->on_message(input_.message());
        case rtsp_input::unit::tunnel_post: return join_tunnel(input_.message().header());
        default: return false;
    }
}

bool rtsp_session::on_message(const http_msg& message) {
    if (connection_.backlog() > rtsp_connection::max_backlog) return fail("the peer reads no replies");
    if (is_fresh() && rtsp_is_tunnel_get(message.header())) return begin_tunnel(message.header());
    const rtsp_dialog::outcome outcome = dialog_->on_rtsp_msg_data(message);
    if (outcome == rtsp_dialog::outcome::handled) touch();
    return outcome != rtsp_dialog::outcome::failed;
}

bool rtsp_session::begin_tunnel(const http_header& get) {
    cookie_ = get.field(ehmht_x_sessioncookie);
    if (cookie_.empty()) return fail("save x-sessioncookie failed");
    dialog_->reply_to_get();
    touch();
    return true;
}

bool rtsp_session::join_tunnel(const http_header& post) {
    if (!is_fresh()) return fail("x-sessioncookie allready bound");
    rtsp_session* get = mod_.find_tunnel(post.field(ehmht_x_sessioncookie));
    if (!get) return fail("unknonw x-sessioncookie refer POST session(missing GET)");
    if (get->tunnel_post_) return fail("refer GET x-session allready bound");
    tunnel_get_ = get;
    get->tunnel_post_ = this;
    return true;
}

bool rtsp_session::on_frame(uint8_t number, byte_span packet) {
    if (!dialog_->has_channels()) return fail("can not find the rtp session");
    touch();
    if (rtsp_rtp_channel* channel = dialog_->interleaved_channel(number); !channel) {
        JME_INFO("Interleaved package arrived unknown rtp data on channel %d.datasize[%zu]", number, packet.size());
    } else if (number == channel->route->rtp_id && !dialog_->sends()) {
        on_rtp(*channel, packet);
    }
    return true;
}

void rtsp_session::on_udp_recv(rtsp_media media, bool rtcp) {
    receiving_ports& ports = ports_[static_cast<size_t>(media)];
    polled_socket& socket = rtcp ? ports.rtcp : ports.rtp;
    for (int turn = 0; turn < datagrams_per_turn && socket; ++turn) {
        endpoint sender;
        const os::io_result received = socket->receive_from(mod_.datagram_buffer, sender);
        if (received.status == os::io_status::failed) {
            JME_ERR("recv err on port[%d] with net-errno[%d].", ports.port + rtcp, received.error);
        }
        if (!received.ok()) break;
        touch();
        if (!rtcp) on_rtp(*dialog_->channel(media), byte_span(mod_.datagram_buffer).first(received.size));
    }
}

void rtsp_session::on_rtp(rtsp_rtp_channel& channel, byte_span packet) {
    channel.receive(packet, timeline_, last_active_ms_, [this](const rtsp_media_data& unit) {
        if (call_user([&](rtsp_session_user& user) { return user.on_media_data(unit); }) == 0) return;
        JME_ERR("rtsp__on_rtp(%s) invoke on media data failed.", dialog_->describe().c_str());
    });
}

/// A dropped sample still uses up its sequence numbers, so the peer learns of the gap. It is no activity, so a peer
/// that has stopped reading runs into the idle time-out.
void rtsp_session::send_sample(rtsp_rtp_channel& channel, byte_span data, uint32_t timestamp) {
    const rtp_packet_list& packets = channel.packetize(data, timestamp);
    const rtp_route& route = *channel.route;
    const bool taken = route.interleaved ? connection_.send(packets, static_cast<uint8_t>(route.rtp_id))
                                         : mod_.sender.send(packets, {peer_.ip, route.rtp_id});
    if (taken) {
        touch();
    } else if (!dropping_) {
        JME_WARN("rtsp_session_send_media_data(%s) drops samples: the peer is behind.", dialog_->describe().c_str());
    }
    dropping_ = !taken;
}

void rtsp_session::enlarge_send_buffer() {
    connection_.socket->set_send_buffer(playing_send_buffer);
}

uint32_t rtsp_session::local_ip() const {
    return connection_.socket->local_endpoint().value_or(endpoint{}).ip;
}

uint16_t rtsp_session::sending_port() const {
    return mod_.sending_port;
}

std::optional<uint16_t> rtsp_session::open_ports(rtsp_media media) {
    receiving_ports& ports = ports_[static_cast<size_t>(media)];
    if (ports.rtp) return ports.port;
    auto pair = rtsp_rtp_get_port_pair(mod_.ports);
    if (pair && ports.rtp.open(*mod_.poll, std::move(pair->rtp), {os::poll_read, id_, udp_socket(media, false)}) &&
        ports.rtcp.open(*mod_.poll, std::move(pair->rtcp), {os::poll_read, id_, udp_socket(media, true)})) {
        return ports.port = pair->port;
    }
    close_ports(media);
    return std::nullopt;
}

void rtsp_session::close_ports(rtsp_media media) {
    receiving_ports& ports = ports_[static_cast<size_t>(media)];
    ports.rtp.close();
    ports.rtcp.close();
}

void rtsp_session_destroy(rtsp_session& session) {
    // Both may hold the last reference to the session, and so to the lock: they go after it.
    const auto self = session.shared_from_this();
    std::shared_ptr<rtsp_session_user> user;
    const std::lock_guard guard(*session.lock_);
    user.swap(session.user_);
    session.close();
}

rtsp_session_status rtsp_session_get_status(const rtsp_session& session) {
    const std::lock_guard guard(*session.lock_);
    return session.dialog_->status();
}

std::string rtsp_session_get_sdp(const rtsp_session& session) {
    const std::lock_guard guard(*session.lock_);
    return session.dialog_->sdp();
}

int rtsp_session_update(rtsp_session& session, std::string_view sdp) {
    const std::lock_guard guard(*session.lock_);
    return !session.closed_ && session.dialog_->update(sdp) ? 0 : -1;
}

int rtsp_session_send_media_data(rtsp_session& session, byte_span data, uint32_t timestamp, rtsp_media media) {
    const std::lock_guard guard(*session.lock_);
    if (session.closed_) return -1;
    rtsp_dialog& dialog = *session.dialog_;
    if (data.empty() || media == rtsp_media::other || !dialog.sends()) {
        JME_ERR("rtsp_session_send_media_data(%s) failed with invalid param.", dialog.describe().c_str());
        return -1;
    }
    if (!dialog.status().started()) {
        JME_WARN("rtsp_session_send_media_data(%s) is not playing or recording.", dialog.describe().c_str());
    } else if (rtsp_rtp_channel* channel = dialog.channel(media); !channel) {
        JME_TRACE("rtsp_session_send_media_data(%s) meet unknown medie channel.", dialog.describe().c_str());
    } else if (channel->route && !session.draining_) {
        session.send_sample(*channel, data, timestamp);
    }
    return 0;
}

int rtsp_session_ctrl(rtsp_session& session, std::string_view method, std::string_view params) {
    const std::lock_guard guard(*session.lock_);
    if (session.closed_ || method.empty() || session.connection_.backlog() > rtsp_connection::max_backlog) return -1;
    if (session.dialog_->status().state == rtsp_state::init) return 0;
    return session.dialog_->req_ctrl(method, params) ? 0 : -1;
}

}  // namespace jme

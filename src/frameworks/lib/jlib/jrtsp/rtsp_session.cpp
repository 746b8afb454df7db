#include "jrtsp/rtsp_session.h"

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/sys/scoped_unlock.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jrtsp/rtcp.h"
#include "jrtsp/rtsp_client.h"
#include "jrtsp/rtsp_mod.h"
#include "jrtsp/rtsp_server.h"
#include "jrtsp/rtsp_text.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_session");

namespace jme {
namespace {

constexpr int playing_send_buffer = 1 << 20;

/// When a full server suggests to try again.
constexpr int retry_after_s = 2;

/// A dead peer is found in about a minute even when nothing is sent to it.
constexpr uint32_t keepalive_idle_ms = 10'000;
constexpr uint32_t keepalive_interval_ms = 5'000;

ntp_time ntp_now() {
    return ntp_from_unix_us(wall_clock_ms() * 1000);
}

/// Enough to keep up with a burst, few enough that a flood leaves the other sessions their turn.
constexpr int datagrams_per_turn = 64;

/// The sockets of a session as poll reports name them: RTP and RTCP of video, the same of audio, the connection.
constexpr uintptr_t connection_socket = 4;
constexpr uintptr_t udp_socket(rtsp_media media, bool rtcp) {
    return 2 * static_cast<uintptr_t>(media) + rtcp;
}

}  // namespace

rtsp_session::rtsp_session(rtsp_mod& mod, uintptr_t id, endpoint peer)
    : mod_(mod), lock_(mod.lock), id_(id), peer_(peer), opened_ms_(tick_ms32()), last_active_ms_(opened_ms_) {}

bool rtsp_session::open(os::socket connection, bool connecting) {
    connection.set_no_delay();
    netx_set_keepalive(connection, keepalive_idle_ms, keepalive_interval_ms);
    const uint32_t events = os::poll_read | os::poll_exception | (connecting ? os::poll_write : 0);
    return connection_.socket.open(*mod_.poll, std::move(connection), {events, id_, connection_socket});
}

void rtsp_session::begin_as_client(rtsp_kind kind, const rtsp_target& target, std::shared_ptr<rtsp_session_user> user) {
    target_ = target;
    dialog_ = std::make_unique<rtsp_client>(static_cast<rtsp_dialog_host&>(*this), kind, target);
    user_ = std::move(user);
}

void rtsp_session::begin_as_server(bool full) {
    dialog_ = std::make_unique<rtsp_server>(static_cast<rtsp_dialog_host&>(*this));
    full_ = full;
    dialog_->set_peer_text(ip_text(peer_.ip));
}

void rtsp_session::close(const char* reason) {
    if (std::exchange(closed_, true)) return;
    if (const char* known = dialog_->close_reason()) reason = known;
    if (fell_back_ && reason == std::string_view(rtsp_reason::unsupported_transport)) reason = rtsp_reason::udp_blocked;
    const auto self = shared_from_this();
    connection_.socket.close();
    close_ports(rtsp_media::video);
    close_ports(rtsp_media::audio);
    mod_.forget(id_);

    if (rtsp_session* other = tunnel_get_ ? tunnel_get_ : tunnel_post_) {
        tunnel_get_ = tunnel_post_ = other->tunnel_get_ = other->tunnel_post_ = nullptr;
        other->close(reason);
    }
    if (auto user = std::move(user_)) {
        const scoped_unlock unlocked(*lock_);
        std::exchange(user, nullptr)->on_close(reason);
    }
}

void rtsp_session::on_tick(uint32_t now) {
    if (lookup_) return connect_when_found(now);
    if (draining_) {
        if ((connection_.backlog() == 0 && !until_peer_closes_) ||
            tick_diff(now, drain_since_ms_) > drain_deadline_ms) {
            close();
        }
        return;
    }
    // The POST half of a tunnel is quiet most of the time, and lives as long as the other.
    if (tunnel_get_) return;
    if (tick_diff(now, last_active_ms_) > idle_timeout_ms) {
        JME_WARN("meet timeout %s server time[%u] session time [%u] . then close it.", dialog_->describe().c_str(), now,
                 last_active_ms_);
        return close(rtsp_reason::timeout);
    }
    const rtsp_session_status status = dialog_->status();
    was_set_up_ |= status.state != rtsp_state::init;
    if (is_past_deadline(now)) {
        JME_INFO("rtsp session[peer[%s]] closes: it set up no stream in time.", endpoint_text(peer_).c_str());
        return close(rtsp_reason::timeout);
    }
    if (status.started() && !started_ms_) started_ms_ = last_report_ms_ = now;
    if (!status.started()) started_ms_.reset();

    if (status.kind == rtsp_kind::client_play && started_ms_ && !heard_media_ && target_ && !target_->interleaved &&
        tick_diff(now, *started_ms_) > udp_deadline_ms) {
        return fall_back_to_tcp();
    }
    dialog_->on_tick(now);
    if (started_ms_ && tick_diff(now, last_report_ms_) >= report_interval_ms) send_reports(now);
}

void rtsp_session::connect_when_found(uint32_t now) {
    const netx_lookup_state state = lookup_->state(now);
    if (state == netx_lookup_state::waiting) return;
    const auto ip = lookup_->ip();
    if (!ip) {
        JME_ERR("rtsp_session_create() connect to {host[%s]:port[%u]} failed when look up the host: %s.",
                lookup_->host().c_str(), peer_.port, netx_lookup_state_text(state));
    }
    lookup_.reset();
    if (!ip) return close(rtsp_reason::connect_failed);
    peer_.ip = *ip;
    if (!open(netx_connect_by_addr(peer_), true)) return close(rtsp_reason::connect_failed);
    touch();
}

/// A stranger's connection gets no longer than an honest player needs, whatever it sends meanwhile.
bool rtsp_session::is_past_deadline(uint32_t now) const {
    if (is_client() || was_set_up_) return false;
    const int32_t age = tick_diff(now, opened_ms_);
    return age > setup_deadline_ms || (!heard_request_ && age > request_deadline_ms);
}

bool rtsp_session::is_loitering() const {
    return !closed_ && !is_client() && !was_set_up_ && !user_ && !tunnel_get_ && !tunnel_post_;
}

void rtsp_session::drain(bool until_peer_closes) {
    until_peer_closes_ |= until_peer_closes;
    if (std::exchange(draining_, true)) return;
    drain_since_ms_ = tick_ms32();
}

void rtsp_session::touch() {
    last_active_ms_ = tick_ms32();
}

bool rtsp_session::fail(const char* reason) const {
    JME_ERR_FOR(dialog_->log_subject(), "rtsp_session::fail(%s) %s.", dialog_->describe().c_str(), reason);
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
    if (result != 0) JME_WARN("rtsp_session::on_ctrl(%s) on_ctrl ret[%d].", dialog_->describe().c_str(), result);
    return result == 0;
}

void rtsp_session::on_ready(uintptr_t socket, uint32_t events) {
    if (socket != connection_socket) {
        on_udp_recv(static_cast<rtsp_media>(socket / 2), socket % 2 != 0);
    } else if (!serve_connection(events)) {
        // A client that has heard nothing from its server has not reached one.
        const bool answered = !is_client() || dialog_->status().pending != rtsp_pending::options;
        close(answered ? rtsp_reason::closed : rtsp_reason::connect_failed);
    }
}

bool rtsp_session::serve_connection(uint32_t events) {
    if ((events & os::poll_read) && !on_tcp_recv()) return false;
    if (closed_ || (events & os::poll_exception)) return false;
    return !(events & os::poll_write) || connection_.flush();
}

bool rtsp_session::on_tcp_recv() {
    const os::io_result received = connection_.socket->receive(input_.prepare(mod_.connection_buffer));
    if (received.status == os::io_status::failed) {
        JME_ERR("rtsp_session::on_tcp_recv(%s) failed when recv() with sys errno[%d].", dialog_->describe().c_str(),
                received.error);
    }
    if (!received.ok()) return received.status == os::io_status::would_block;

    // After the last reply, input is read only to be thrown away.
    const auto listening = [&] { return !closed_ && !(tunnel_get_ ? tunnel_get_ : this)->draining_; };
    if (listening()) input_.commit(received.size);
    bool served = true;
    while (served && listening()) {
        const rtsp_input::unit unit = input_.next();
        if (unit == rtsp_input::unit::needs_more) break;
        served = on_tcp_recv_data(unit);
        // Each other refusal has said its cause.
        if (!served && unit == rtsp_input::unit::error) {
            JME_WARN_FOR(dialog_->log_subject(),
                         "rtsp_session::on_tcp_recv(%s) deal with recv data meet something error: %s.",
                         dialog_->describe().c_str(), input_.failure().c_str());
        }
    }
    // The module's buffer serves the next connection.
    input_.keep_rest();
    return served;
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
    heard_request_ = true;
    if (full_) return turn_away(message.header());
    if (is_fresh() && rtsp_is_tunnel_get(message.header())) return begin_tunnel(message.header());
    const rtsp_dialog::outcome outcome = dialog_->on_rtsp_msg_data(message);
    if (outcome == rtsp_dialog::outcome::handled) touch();
    return outcome != rtsp_dialog::outcome::failed;
}

bool rtsp_session::turn_away(const http_header& request) {
    const char* unavailable = rtsp_status_text(static_cast<int>(rtsp_status::unavailable));
    if (rtsp_is_tunnel_get(request)) {
        connection_.send(format("HTTP/1.0 503 %s\r\nContent-Length: 0\r\n\r\n", unavailable));
    } else {
        const uint32_t cseq = parse_unsigned<uint32_t>(request.field(ehmht_cseq)).value_or(0);
        connection_.send(
            format("RTSP/1.0 503 %s\r\nCSeq: %u\r\nRetry-After: %d\r\n\r\n", unavailable, cseq, retry_after_s));
    }
    drain();
    return true;
}

bool rtsp_session::begin_tunnel(const http_header& get) {
    cookie_ = get.field(ehmht_x_sessioncookie);
    if (cookie_.empty()) return fail("save x-sessioncookie failed");
    dialog_->reply_to_get();
    touch();
    return true;
}

bool rtsp_session::join_tunnel(const http_header& post) {
    if (full_) return false;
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
        JME_INFO_FOR(dialog_->log_subject(), "Interleaved package arrived unknown rtp data on channel %d.datasize[%zu]",
                     number, packet.size());
    } else if (number != channel->route->rtp_id) {
        on_rtcp(*channel, packet);
    } else if (!dialog_->sends()) {
        on_rtp(*channel, packet);
    }
    return !closed_;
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
        rtsp_rtp_channel& channel = *dialog_->channel(media);
        const byte_span packet = byte_span(mod_.datagram_buffer).first(received.size);
        rtcp ? on_rtcp(channel, packet) : on_rtp(channel, packet);
    }
}

bool rtsp_session::on_peer_rtcp(endpoint sender, byte_span data) {
    if (closed_ || sender.ip != peer_.ip) return false;
    for (const rtsp_rtp_channel* channel : {dialog_->channel(rtsp_media::video), dialog_->channel(rtsp_media::audio)}) {
        if (!channel || !channel->route || channel->route->interleaved || channel->route->rtcp_id != sender.port) {
            continue;
        }
        touch();
        if (rtcp_parse(data).bye) close(rtsp_reason::ended);
        return true;
    }
    return false;
}

/// A viewer's report is no more than a sign of life; a sender's places its track among the others.
void rtsp_session::on_rtcp(rtsp_rtp_channel& channel, byte_span packet) {
    if (channel.receive_rtcp(packet, timeline_, last_active_ms_)) close(rtsp_reason::ended);
}

void rtsp_session::on_rtp(rtsp_rtp_channel& channel, byte_span packet) {
    heard_media_ = true;
    channel.receive(packet, timeline_, last_active_ms_, [this](const rtsp_media_data& unit) {
        if (call_user([&](rtsp_session_user& user) { return user.on_media_data(unit); }) == 0) return;
        JME_ERR("rtsp_session::on_rtp(%s) invoke on media data failed.", dialog_->describe().c_str());
    });
}

/// A dropped sample still uses up its sequence numbers, so the peer learns of the gap. Sending is no sign of life: only
/// what the peer sends is.
bool rtsp_session::send_sample(rtsp_rtp_channel& channel, byte_span data, uint32_t timestamp) {
    if (starts_too_early(channel, timestamp)) return true;
    const rtp_packet_list& packets = channel.packetize(data, timestamp);
    if (packets.empty()) return true;
    if (channel.media() == rtsp_media::video) {
        last_picture_ms_ = timestamp;
        if (!first_picture_ms_) first_picture_ms_ = timestamp;
    }
    const uint32_t now = tick_ms32();
    if (!media_anchor_) media_anchor_ = media_anchor{timestamp, now, ntp_now()};
    // The first report goes before the first packet, so that a player can place the track from its start.
    if (!channel.has_sent()) send_rtcp(channel, sender_report(channel, now));

    const rtp_route& route = *channel.route;
    const bool taken = route.interleaved ? connection_.send(packets, static_cast<uint8_t>(route.rtp_id))
                                         : mod_.sender.send(packets, {peer_.ip, route.rtp_id});
    if (taken) {
        channel.note_sent(packets);
    } else if (!dropping_) {
        JME_WARN("rtsp_session_send_media_data(%s) drops samples: the peer is behind.", dialog_->describe().c_str());
    }
    dropping_ = !taken;
    return taken;
}

/// Players start each track at its first packet, whatever the reports say: sound that goes out while the picture waits
/// for a key picture would be played that much early. So sound starts with the first picture while one is due: while
/// pictures come, and no longer than a source takes to give a key picture. When pictures stop or never come, sound
/// flows without them.
bool rtsp_session::starts_too_early(const rtsp_rtp_channel& channel, uint32_t timestamp) {
    if (channel.media() != rtsp_media::audio || channel.has_sent()) return false;
    const rtsp_rtp_channel* video = dialog_->channel(rtsp_media::video);
    if (!video || !video->route) return false;
    if (first_picture_ms_) return tick_diff(timestamp, *first_picture_ms_) < 0;
    if (!sound_held_since_ms_) sound_held_since_ms_ = timestamp;
    const int32_t held = tick_diff(timestamp, *sound_held_since_ms_);
    if (!last_picture_ms_) return held < picture_gap_ms;
    return tick_diff(timestamp, *last_picture_ms_) <= picture_gap_ms && held < key_picture_wait_ms;
}

/// A receiver reports from the port where its reports are due, as senders expect; a report that finds no room is
/// dropped, as the next one says the same.
void rtsp_session::send_rtcp(const rtsp_rtp_channel& channel, byte_span packet) {
    const rtp_route& route = *channel.route;
    const endpoint to{peer_.ip, route.rtcp_id};
    if (route.interleaved) {
        connection_.send_frame(packet, static_cast<uint8_t>(route.rtcp_id));
    } else if (polled_socket& own = ports_[static_cast<size_t>(channel.media())].rtcp; own && !dialog_->sends()) {
        own->send_to(packet, to);
    } else {
        mod_.reporter.send(packet, to);
    }
}

/// A sender ties every track's time to the wall clock through one moment, that of the session's first sample, so that
/// a player can line the tracks up. Live media runs with the process clock from there.
byte_vector rtsp_session::sender_report(const rtsp_rtp_channel& channel, uint32_t now) const {
    const uint32_t elapsed = now - media_anchor_->tick;
    return channel.sender_report(media_anchor_->media_ms + elapsed, ntp_add_ms(media_anchor_->ntp, elapsed));
}

/// A sender reports on what it has sent, a receiver on what it has received.
void rtsp_session::send_reports(uint32_t now) {
    last_report_ms_ = now;
    for (rtsp_rtp_channel* channel : {dialog_->channel(rtsp_media::video), dialog_->channel(rtsp_media::audio)}) {
        if (!channel || !channel->route) continue;
        if (!dialog_->sends()) {
            send_rtcp(*channel, channel->receiver_report(now));
        } else if (channel->has_sent() && media_anchor_) {
            send_rtcp(*channel, sender_report(*channel, now));
        }
    }
}

void rtsp_session::say_goodbye() {
    for (const rtsp_rtp_channel* channel : {dialog_->channel(rtsp_media::video), dialog_->channel(rtsp_media::audio)}) {
        if (channel && channel->route && channel->has_sent()) send_rtcp(*channel, rtcp_write_bye(channel->ssrc()));
    }
}

/// Asks for the stream again, in a new connection that carries it too. The user notices nothing but a pause.
void rtsp_session::fall_back_to_tcp() {
    JME_WARN("rtsp session(%s) got no UDP in %d ms, and asks again over TCP.", dialog_->describe().c_str(),
             udp_deadline_ms);
    dialog_->end();
    connection_.flush();
    connection_.reset();
    close_ports(rtsp_media::video);
    close_ports(rtsp_media::audio);
    input_ = rtsp_input();
    timeline_ = rtp_timeline();
    started_ms_.reset();
    media_anchor_.reset();
    first_picture_ms_.reset();
    last_picture_ms_.reset();
    sound_held_since_ms_.reset();
    fell_back_ = true;
    target_->interleaved = true;
    const rtsp_kind kind = dialog_->status().kind;
    if (!open(netx_connect_by_addr(peer_), true)) return close(rtsp_reason::connect_failed);
    dialog_ = std::make_unique<rtsp_client>(static_cast<rtsp_dialog_host&>(*this), kind, *target_);
    touch();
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
    if (session.closed_ || std::exchange(session.ending_, true)) return;
    // The peer is told, lest it go on streaming to a session that nobody reads.
    const rtsp_session_status status = session.dialog_->status();
    if (status.state != rtsp_state::init && !session.draining_ && session.connection_.socket) {
        if (session.dialog_->sends() && status.started()) session.say_goodbye();
        // Closing on unread input would reset the connection, and might take the goodbye with it.
        const bool answer_due = session.dialog_->end();
        session.drain(answer_due);
        if (answer_due || session.connection_.backlog() > 0) return;
    }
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
    return !session.closed_ && !session.ending_ && session.dialog_->update(sdp) ? 0 : -1;
}

int rtsp_session_send_media_data(rtsp_session& session, byte_span data, uint32_t timestamp, rtsp_media media) {
    const std::lock_guard guard(*session.lock_);
    if (session.closed_ || session.ending_) return -1;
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
        return session.send_sample(*channel, data, timestamp) ? 0 : 1;
    }
    return 0;
}

int rtsp_session_skip_picture(rtsp_session& session, uint32_t timestamp) {
    const std::lock_guard guard(*session.lock_);
    if (session.closed_ || session.ending_) return -1;
    session.last_picture_ms_ = timestamp;
    return 0;
}

int rtsp_session_ctrl(rtsp_session& session, std::string_view method, std::string_view params) {
    const std::lock_guard guard(*session.lock_);
    if (session.closed_ || session.ending_ || method.empty() ||
        session.connection_.backlog() > rtsp_connection::max_backlog)
        return -1;
    if (session.dialog_->status().state == rtsp_state::init) return 0;
    return session.dialog_->req_ctrl(method, params) ? 0 : -1;
}

}  // namespace jme

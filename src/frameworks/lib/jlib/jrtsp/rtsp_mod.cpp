#include "jrtsp/rtsp_mod.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jrtsp/rtsp_session.h"
#include "jrtsp/rtsp_text.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_mod");

namespace jme {
namespace {

constexpr size_t default_max_sessions = 48;
constexpr size_t sockets_per_session = 5;
constexpr size_t max_turned_away = 8;
constexpr size_t max_datagram_size = 64 << 10;
constexpr size_t connection_buffer_size = 64 << 10;
constexpr int sender_buffer = 2 << 20;

/// In poll reports, the first user word is a session's id or this, and the second tells which socket.
constexpr uintptr_t module_id = 0;
enum module_socket : uintptr_t { listener_socket, sender_socket, reporter_socket, module_socket_counts };

/// The server's sessions and the clients' are counted apart, so strangers cannot take the clients' places.
size_t poll_size(size_t sessions) {
    constexpr size_t most = os::poller::max_entries;
    return std::min(2 * sockets_per_session * std::min(sessions, most) + module_socket_counts, most);
}

/// As many as were asked for, but no more than the server's share of the process's descriptors allows.
size_t session_limit(size_t wanted) {
    return std::max<size_t>(netx_connection_share(wanted * sockets_per_session) / sockets_per_session, 1);
}

}  // namespace

rtsp_mod::rtsp_mod(rtsp_mod_params given)
    : params(std::move(given)),
      ports(params.udp_min, params.udp_max),
      datagram_buffer(max_datagram_size),
      connection_buffer(connection_buffer_size),
      max_sessions_(session_limit(params.max_counts > 0 ? params.max_counts : default_max_sessions)),
      events_(poll_size(max_sessions_)) {}

std::shared_ptr<rtsp_mod> rtsp_mod_create(rtsp_mod_params params) {
    if (!params.server_play_on_req || !params.server_record_on_req) {
        JME_ERR("rtsp_mod_create(params[port[%u]]) invalid param.", params.port);
        return nullptr;
    }
    auto mod = std::make_shared<rtsp_mod>(std::move(params));
    mod->poll = netx_create(mod->events_.size());
    if (!mod->poll || !mod->open_sender()) return nullptr;
    mod->open_listener();
    return mod;
}

void rtsp_mod::open_listener() {
    if (params.port == 0 || listener_.open(*poll, params.port, {os::poll_read, module_id, listener_socket})) return;
    JME_ERR("rtsp_mod_create() cannot listen on tcp port [: %u], and goes on without a server.", params.port);
}

bool rtsp_mod::open_sender() {
    auto pair = rtsp_rtp_get_port_pair(ports);
    if (!pair) return false;
    pair->rtp.set_send_buffer(sender_buffer);
    sending_port = pair->port;
    return sender.socket.open(*poll, std::move(pair->rtp), {os::poll_exception, module_id, sender_socket}) &&
           reporter.socket.open(*poll, std::move(pair->rtcp), {os::poll_read, module_id, reporter_socket});
}

void rtsp_mod_destroy(rtsp_mod& mod) {
    const std::lock_guard guard(*mod.lock);
    mod.destroyed_ = true;
    while (!mod.sessions_.empty()) mod.sessions_.begin()->second->close();
    mod.listener_.close();
    mod.sender.socket.close();
    mod.reporter.socket.close();
    mod.poll.reset();
}

int rtsp_mod_wait(rtsp_mod& mod, uint32_t timeout_ms, uint32_t idle_timeout_ms) {
    if (!mod.poll) return -6;
    const uint32_t wait_ms = [&] {
        const std::lock_guard guard(*mod.lock);
        return mod.idle() ? std::max(timeout_ms, idle_timeout_ms) : timeout_ms;
    }();
    const int ready = netx_wait(*mod.poll, mod.events_, wait_ms);
    if (ready < 0) {
        JME_WARN("rtsp_mod_wait() failed when netx_wait() with net-errno[%d].", os::last_error());
        return 0;
    }
    const std::lock_guard guard(*mod.lock);
    for (const netx_event& event : std::span(mod.events_).first(ready)) mod.dispatch(event);
    mod.listener_.resume();
    mod.tick_sessions();
    return 0;
}

/// Without the lock, which the stopping thread may not be free to wait for: only `rtsp_mod_destroy` changes the set.
void rtsp_mod_wake(rtsp_mod& mod) {
    if (mod.poll) mod.poll->wake();
}

void rtsp_mod::dispatch(const netx_event& event) {
    if (event.user1 == module_id) {
        if (event.user2 == listener_socket) return accept_connections();
        if (event.user2 == sender_socket) return sender.flush();
        if (event.events & os::poll_read) receive_reports();
        if (event.events & os::poll_write) reporter.flush();
    } else if (const auto found = sessions_.find(event.user1); found != sessions_.end()) {
        const auto session = found->second;
        session->on_ready(event.user2, event.events);
    }
}

/// Any session may close while one is served, so the walk goes by id.
void rtsp_mod::tick_sessions() {
    const uint32_t now = tick_ms32();
    for (auto next = sessions_.begin(); next != sessions_.end();) {
        const auto [id, session] = *next;
        session->on_tick(now);
        next = sessions_.upper_bound(id);
    }
}

/// A player that finds the server full is told so, and may try again; only a few at a time wait for that answer.
void rtsp_mod::accept_connections() {
    endpoint peer;
    while (os::socket connection = listener_.accept(&peer)) {
        const bool full = !destroyed_ && !make_room(false);
        const auto turning_away = [&] {
            return std::ranges::count_if(sessions_, [](const auto& entry) { return entry.second->turns_away(); });
        };
        if (full && static_cast<size_t>(turning_away()) >= max_turned_away) {
            JME_ERR("rtsp_mod::accept_connections(peer[%s]) closes it: %zu sessions are the most.",
                    endpoint_text(peer).c_str(), max_sessions_);
            continue;
        }
        if (const auto session = open_session(std::move(connection), peer, false, full)) {
            session->begin_as_server(full);
            sessions_.emplace(session->id(), session);
        } else {
            JME_ERR("rtsp_mod::accept_connections(peer[%s]) failed when create rtsp session.",
                    endpoint_text(peer).c_str());
        }
    }
}

/// Viewers report to the module's own port, and are told apart by where they send from.
void rtsp_mod::receive_reports() {
    constexpr int datagrams_per_turn = 64;
    for (int turn = 0; turn < datagrams_per_turn && reporter.socket; ++turn) {
        endpoint from;
        const os::io_result received = reporter.socket->receive_from(datagram_buffer, from);
        if (!received.ok()) break;
        const byte_span report = byte_span(datagram_buffer).first(received.size);
        for (auto next = sessions_.begin(); next != sessions_.end(); ++next) {
            const auto session = next->second;
            if (session->on_peer_rtcp(from, report)) break;
        }
    }
}

/// A full server makes room for a newcomer by closing the oldest connection that has not set up a stream: what
/// strangers hold open without playing cannot keep players out.
bool rtsp_mod::make_room(bool client) {
    size_t used = 0;
    std::shared_ptr<rtsp_session> oldest;
    for (const auto& [id, session] : sessions_) {
        if (session->is_client() != client || session->turns_away()) continue;
        ++used;
        if (!client && session->is_loitering() &&
            (!oldest || tick_diff(oldest->opened_ms(), session->opened_ms()) > 0)) {
            oldest = session;
        }
    }
    if (used < max_sessions_) return true;
    if (!oldest) return false;
    oldest->close(rtsp_reason::timeout);
    return true;
}

std::shared_ptr<rtsp_session> rtsp_mod::add_session(endpoint peer, bool client, bool full) {
    if (destroyed_ || (!full && !make_room(client))) {
        if (client) JME_ERR("rtsp module[max_counts[%zu]] failed alloc connection.", max_sessions_);
        return nullptr;
    }
    return std::make_shared<rtsp_session>(*this, ++last_id_, peer);
}

std::shared_ptr<rtsp_session> rtsp_mod::open_session(os::socket connection, endpoint peer, bool connecting, bool full) {
    auto session = add_session(peer, connecting, full);
    if (session && !session->open(std::move(connection), connecting)) {
        JME_ERR("rtsp module failed when netx_ctl( netx_event_add).");
        return nullptr;
    }
    return session;
}

rtsp_session* rtsp_mod::find_tunnel(std::string_view cookie) const {
    for (const auto& [id, session] : sessions_) {
        if (session->is_tunnel_get(cookie)) return session.get();
    }
    return nullptr;
}

std::shared_ptr<rtsp_session> rtsp_session_create(rtsp_mod& mod, const rtsp_session_desc& desc) {
    const auto target = rtsp_parse_target(desc);
    if (!target) {
        // The URL stays out of the log: there is no telling which part of a malformed one is the password.
        JME_ERR("rtsp_session_create() faile with invalid url.");
        return nullptr;
    }
    // A name is looked up in the background, and the session waits in the module for its server's address.
    netx_lookup lookup(target->host);
    const endpoint peer{lookup.ip().value_or(any_ip), target->port};
    os::socket connection;
    if (lookup.ip() && !(connection = netx_connect_by_addr(peer))) {
        JME_ERR("rtsp_session_create() connect to {ip[%s]:port[%u]} failed.", target->host.c_str(), target->port);
        return nullptr;
    }
    const rtsp_kind kind = equals_nocase(desc.method, "record") ? rtsp_kind::client_record : rtsp_kind::client_play;

    const std::lock_guard guard(*mod.lock);
    const bool waits = !connection;
    auto session = waits ? mod.add_session(peer, true) : mod.open_session(std::move(connection), peer, true);
    if (!session) return nullptr;
    session->begin_as_client(kind, *target, desc.user);
    if (waits) session->await_address(std::move(lookup));
    mod.sessions_.emplace(session->id(), session);
    // Its ticks are due at once, and the worker may have chosen its long wait before the session came.
    mod.poll->wake();
    return session;
}

}  // namespace jme

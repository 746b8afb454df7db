/*
 * Joins a session to its socket and to the module's poll set, with one mutex for the whole module.
 * Users' calls enter through send, which queues output in the session and then writes it or leaves
 * that to the module's thread; poll events enter through run, which reads, feeds the session and
 * flushes. The user's callbacks run with the mutex released, so a connection may be destroyed
 * during one, and alive() has to be asked again afterwards. A null mod_ marks a destroyed
 * connection, whose session lives on for those who still hold a pointer.
 */
#include "jrtmp/rtmp_conn.h"

#include <array>
#include <new>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/sys/scoped_unlock.h"
#include "jcore/time/tick.h"
#include "jrtmp/rtmp_mod.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_mod");

namespace jme {
namespace {

/// A peer that leaves is no error of ours, however it does so.
rtmp_step step_after(const os::io_result& result, const char* operation) {
    if (result.ok() || result.status == os::io_status::would_block) return rtmp_step::going;
    // Statuses such as closed and reset end the connection without an error line; a failed
    // operation is logged.
    if (result.status != os::io_status::failed) return rtmp_step::ended;
    JME_ERR("rtmp__ctl_%s() failed meet err(%d) when %s().", operation, result.error, operation);
    return rtmp_step::failed;
}

// 64 << 20 is 67,108,864 bytes, taken when the parameter is 0 or negative.
constexpr size_t default_max_held_bytes = 64 << 20;

}  // namespace

// The budget reads the member params, not the argument, which has been moved from by then. This
// works because params is declared before held_budget.
rtmp_shared::rtmp_shared(rtmp_params module_params)
    : params(std::move(module_params)),
      held_budget(params.max_held_bytes > 0 ? static_cast<size_t>(params.max_held_bytes) : default_max_held_bytes) {}

// The session gets references into shared_, which is declared before session_ and so is built
// earlier and destroyed later.
rtmp_conn::rtmp_conn(rtmp_mod& mod, uintptr_t id, os::socket socket, rtmp_conn_type conn_type, rtmp_url_info url_info,
                     std::weak_ptr<void> user)
    : shared_(mod.shared_),
      mod_(&mod),
      id_(id),
      socket_(std::move(socket)),
      user_(std::move(user)),
      session_(shared_->params, *this, conn_type, std::move(url_info), &shared_->held_budget) {
    socket_.bound_unseen_backlog();
}

rtmp_conn::rtmp_conn(rtmp_mod& mod, uintptr_t id, netx_lookup lookup, rtmp_conn_type conn_type, rtmp_url_info url_info,
                     std::weak_ptr<void> user)
    : rtmp_conn(mod, id, os::socket(), conn_type, std::move(url_info), std::move(user)) {
    lookup_.emplace(std::move(lookup));
    // What is sent meanwhile waits in the queue for the socket.
    awaiting_room_ = true;
}

// True also while the lookup is still waiting, so the caller has to ask again; false means that
// the connection cannot come about.
bool rtmp_conn::connect_when_found(uint32_t now) {
    const netx_lookup_state state = lookup_->state(now);
    if (state == netx_lookup_state::waiting) return true;
    const auto ip = lookup_->ip();
    const uint16_t port = session_.url_info().port;
    if (!ip) {
        JME_ERR_FOR(lookup_->host(), "rtmp_create_conn(host[%s], port[%u]) failed when look up the host: %s.",
                    lookup_->host().c_str(), port, netx_lookup_state_text(state));
    }
    // Comes after the log line, which still reads the host from the lookup. From here on
    // resolving() is false.
    lookup_.reset();
    if (!ip || !(socket_ = netx_connect_by_addr({*ip, port}))) return false;
    // The constructor made this call on an empty socket, so it is repeated for the real one.
    socket_.bound_unseen_backlog();
    // watch works out awaiting_room_ afresh. Output queued during the lookup makes it ask for
    // writability, and the event that follows flushes it.
    return watch(netx_event_add);
}

/// Writing on the caller's thread spares each frame a trip through the poll set, whose cost grows with its size; the
/// module's own thread writes once it has served its events. A write that fails leaves the queue as it is, so the
/// worker meets the same failure and ends the connection.
template <class Queue>
int rtmp_conn::send(const char* operation, Queue queue) {
    const std::lock_guard lock(shared_->mutex);
    if (!alive()) {
        JME_WARN("%s() failed with a connection that has ended.", operation);
        return -1;
    }
    try {
        // The session may call the user from in here, with the mutex released for that time, so
        // the connection can be gone when this returns. That is why alive() is asked again below.
        const int result = queue();
        // While awaiting_room_ is set, the poll set reports when the socket can take more, and run
        // then flushes the queue.
        if (!alive() || awaiting_room_ || session_.output().empty()) return result;
        if (!mod_->defers_flush()) {
            // The outcome of the write is not passed on: the caller gets what queue returned.
            flush();
        } else if (!std::exchange(flush_pending_, true)) {
            // The exchange lists a connection once however many frames it queues meanwhile, and
            // the shared pointer is there to keep it until its turn.
            mod_->flush_later(shared_from_this());
        }
        return result;
    } catch (const std::bad_alloc&) {
        JME_ERR("%s() failed with no memory.", operation);
        return -1;
    }
}

int rtmp_send_media(rtmp_conn& conn, bool is_audio, rtmp_payload data, uint32_t timestamp) {
    return conn.send("rtmp_send_media", [&] { return conn.session_.send_media(is_audio, data, timestamp); });
}

int rtmp_send_media(rtmp_conn& conn, bool is_audio, const rtmp_shared_payload& data, uint32_t timestamp) {
    return conn.send("rtmp_send_media", [&] { return conn.session_.send_media(is_audio, data, timestamp); });
}

int rtmp_send_ctrl(rtmp_conn& conn, const rtmp_req_params& request) {
    return conn.send("rtmp_send_ctrl", [&] { return conn.session_.send_ctrl(request); });
}

int rtmp_close_stream(rtmp_conn& conn, double duration, double bytes) {
    return conn.send("rtmp_close_stream", [&] { return conn.session_.close_stream(duration, bytes); });
}

int rtmp_destroy_conn(rtmp_conn& conn) {
    // detach removes the module's pointer, which may be the last one. Declared before the lock,
    // this one is released after it, so the mutex is not destroyed while locked.
    const rtmp_conn_ptr held = conn.shared_from_this();
    const std::lock_guard lock(conn.shared_->mutex);
    if (!conn.alive()) return -1;
    conn.detach();
    return 0;
}

int rtmp_conn_set_speed(rtmp_conn& conn, int32_t init_kbps, int32_t min_kbps, int32_t max_kbps) {
    const std::lock_guard lock(conn.shared_->mutex);
    if (!conn.alive()) return -1;
    conn.session_.rate().set_speed(init_kbps, min_kbps, max_kbps);
    return 0;
}

rtmp_rate_control::speed rtmp_conn_get_speed(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    // Needs no alive() check: the session outlasts detach, so an ended connection still answers.
    return conn.session_.rate().settled_speed();
}

void rtmp_conn_set_thresholds(rtmp_conn& conn, int32_t min_video_in_second, int32_t min_left_bytes) {
    const std::lock_guard lock(conn.shared_->mutex);
    conn.session_.rate().set_thresholds(min_video_in_second, min_left_bytes);
}

int rtmp_conn_not_ready(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    if (!conn.alive()) return -1;
    return conn.session_.takes_media() ? 0 : 1;
}

rtmp_state rtmp_conn_get_state(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    return conn.session_.state();
}

std::optional<uint32_t> rtmp_conn_quiet_ms(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    if (!conn.alive()) return std::nullopt;
    return conn.session_.quiet_ms(tick_ms32());
}

rtmp_mod* rtmp_conn_get_mod(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    return conn.mod_;
}

void rtmp_conn_set_user(rtmp_conn& conn, std::weak_ptr<void> user) {
    const std::lock_guard lock(conn.shared_->mutex);
    conn.user_ = std::move(user);
}

std::shared_ptr<void> rtmp_conn_get_user(const rtmp_conn& conn) {
    const std::lock_guard lock(conn.shared_->mutex);
    // Gives null when no object was set or when it has gone.
    return conn.user_.lock();
}

template <class Callback, class Argument>
bool rtmp_conn::call_user(const Callback& callback, const Argument& argument) {
    if (!alive()) return false;
    int result = 0;
    {
        // The user may call this connection's functions from the callback. They lock the same
        // mutex, which is not recursive, so holding it here would deadlock.
        const scoped_unlock unlocked(shared_->mutex);
        result = callback(*this, argument);
    }
    // The mutex is held again at this point, so alive() is reliable. False means that the user
    // returned non-zero or that the connection was destroyed during the callback.
    return result == 0 && alive();
}

bool rtmp_conn::on_data(const rtmp_recv_msg& msg) {
    return call_user(shared_->params.on_data, msg);
}

bool rtmp_conn::on_req(const rtmp_req_params& request) {
    return call_user(shared_->params.on_req, request);
}

/// What a peer sent before it left still counts, so a broken socket ends the connection only once it has run dry.
rtmp_step rtmp_conn::run(uint32_t events, std::span<uint8_t> buffer) {
    bool received = false;
    if (events & os::poll_read) {
        const os::io_result input = socket_.receive(buffer);
        received = input.ok();
        // A read that would block gives going, and the round carries on to the flush.
        const rtmp_step step = received ? session_.receive(buffer.first(input.size)) : step_after(input, "recv");
        if (step != rtmp_step::going) return step;
    }
    if (!received && events & os::poll_exception) {
        // Reading tells a peer that reset or closed the connection, which is no error of ours, from a real failure.
        const os::io_result input = socket_.receive(buffer);
        if (input.status == os::io_status::reset || input.status == os::io_status::closed) return rtmp_step::ended;
        JME_ERR("rtmp_wait() failed with socket error(%d) in state[%d].", socket_.take_error(),
                static_cast<int>(session_.state()));
        return rtmp_step::failed;
    }

    // Flushing after the read sends the session's answers in the same round.
    const os::io_result output = flush();
    // A failed write is judged only in a round that received nothing. If the peer sent its last
    // bytes and left, those are read first.
    if (const rtmp_step step = received ? rtmp_step::going : step_after(output, "send"); step != rtmp_step::going) {
        return step;
    }
    // Closing at once would reset the connection, and the answer with it, while the peer is still sending.
    if (session_.answered_refusal() && !hung_up_) hung_up_ = socket_.shutdown_send();
    check_rate();
    return rtmp_step::going;
}

os::io_result rtmp_conn::flush() {
    rtmp_send_queue& queue = session_.output();
    // Starts as ok, which is what an empty queue returns. The loop consumes just what the socket
    // took, so after a partial write the next peek starts at the first unsent byte.
    os::io_result result{os::io_status::ok};
    std::array<byte_span, os::socket::max_send_pieces> pieces;
    while (!queue.empty() && (result = socket_.send_pieces(queue.peek(pieces))).ok()) queue.consume(result.size);
    if (!queue.empty()) queue.mark_waiting();
    // The two are equal when the poll set watches for the wrong thing: waiting with an empty
    // queue, or not waiting with bytes left. With 500 bytes left and awaiting_room_ false, both
    // sides are false and watch turns poll_write on. Otherwise the poll set is left alone.
    if (awaiting_room_ == queue.empty() && !watch(netx_event_mod)) return {os::io_status::failed};
    return result;
}

bool rtmp_conn::watch(netx_operation operation) {
    awaiting_room_ = !session_.output().empty();
    const uint32_t events = os::poll_read | os::poll_exception | (awaiting_room_ ? os::poll_write : 0);
    // The event carries id_, the key in the module's conns_, and not a pointer.
    const int result = netx_ctl(*mod_->poll_, operation, socket_.handle(), {events, id_});
    if (result != 0) JME_ERR("rtmp_conn(events[%u]) failed when invoke netx_ctl(): %d.", events, result);
    return result == 0;
}

size_t rtmp_conn::held_on_the_way() const {
    return socket_.unsent_bytes();
}

void rtmp_conn::check_rate() {
    if (alive()) session_.detect_inet(tick_ms32());
}

/// The session stays until the last holder lets go: a callback on another thread may still be reading its message.
void rtmp_conn::detach() {
    // From here on alive() is false, so the rest works on the local reference.
    rtmp_mod& mod = *std::exchange(mod_, nullptr);
    // The handle must leave the poll set while it is still open. During a lookup there is no
    // socket to remove.
    if (socket_) netx_ctl(*mod.poll_, netx_event_del, socket_.handle());
    socket_.close();
    // This may drop the last pointer to the connection. A caller that touches members afterwards,
    // as end() does, needs a pointer of its own.
    mod.conns_.erase(id_);
}

void rtmp_conn::end() {
    if (!alive()) return;
    detach();
    // "close" goes only to a user that still exists, and only for a session that had opened.
    if (!session_.opened() || user_.expired()) return;

    const scoped_unlock unlocked(shared_->mutex);
    // The connection is already detached, so the user's calls on it during "close" find it ended,
    // and a non-zero result can only be logged.
    if (shared_->params.on_req(*this, {"close"}) != 0) JME_ERR("rtmp__destroy_conn() failed when on_req(close).");
}

}  // namespace jme

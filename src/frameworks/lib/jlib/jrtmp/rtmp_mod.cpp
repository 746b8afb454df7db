#include "jrtmp/rtmp_mod.h"

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_mod");

namespace jme {
namespace {

constexpr size_t default_max_counts = 1024;
constexpr size_t receive_buffer_size = 65'536;
constexpr uintptr_t listener_id = 0;

}  // namespace

std::unique_ptr<rtmp_mod> rtmp_create(const rtmp_params& params, std::string* failure) {
    const auto fail = [&](const char* reason) {
        JME_ERR("rtmp_create(port[%d], max_counts[%d]) failed %s.", params.port, params.max_counts, reason);
        return nullptr;
    };
    if (!params.on_data || !params.on_req || !std::in_range<uint16_t>(params.port) || params.max_counts < 0) {
        return fail("with invalid param");
    }

    auto poll = netx_create(params.max_counts != 0 ? static_cast<size_t>(params.max_counts) : default_max_counts);
    if (!poll) return fail("when netx_create()");

    const auto port = static_cast<uint16_t>(params.port);
    auto mod = std::make_unique<rtmp_mod>(params, std::move(poll));
    if (port != 0 && !mod->listener_.open(*mod->poll_, port, {os::poll_read, listener_id})) {
        if (failure) {
            *failure = format("the RTMP server cannot listen on TCP port %u: %s", port,
                              os::error_text(os::last_error()).c_str());
        }
        return fail("when netx_open()");
    }
    return mod;
}

rtmp_mod::rtmp_mod(rtmp_params params, std::unique_ptr<netx_poll> poll)
    : shared_(std::make_shared<rtmp_shared>(std::move(params))),
      poll_(std::move(poll)),
      // The listener takes one place in the poll set.
      capacity_(netx_connection_share(
          (shared_->params.max_counts != 0 ? static_cast<size_t>(shared_->params.max_counts) : default_max_counts) -
          1)),
      events_(os::poller::max_entries),
      receive_buffer_(receive_buffer_size) {}

void rtmp_destroy(rtmp_mod& mod) {
    const std::lock_guard lock(mod.shared_->mutex);
    mod.destroyed_ = true;
    mod.drop_conns();
    mod.listener_.close();
}

void rtmp_wait(rtmp_mod& mod, uint32_t timeout_ms, uint32_t idle_timeout_ms) {
    const uint32_t wait_ms = [&] {
        const std::lock_guard lock(mod.shared_->mutex);
        return mod.idle() ? std::max(timeout_ms, idle_timeout_ms) : timeout_ms;
    }();
    const int count = netx_wait(*mod.poll_, mod.events_, wait_ms);
    if (count < 0) JME_ERR("rtmp_wait(timeout[%u]) failed when netx_wait(): %d.", wait_ms, os::last_error());

    const std::lock_guard lock(mod.shared_->mutex);
    mod.serving_on_ = std::this_thread::get_id();
    for (int i = 0; i < count; ++i) mod.serve(mod.events_[static_cast<size_t>(i)]);
    mod.serving_on_ = {};
    mod.connect_resolved();
    mod.flush_deferred();
    mod.sweep();
    mod.listener_.resume();
}

rtmp_conn_ptr rtmp_create_conn(rtmp_mod& mod, rtmp_conn_type conn_type, std::string_view url,
                               std::weak_ptr<void> user) {
    const auto fail = [&](const char* reason) {
        JME_ERR("rtmp_create_conn(conn_type[%d], url[%s]) failed %s.", static_cast<int>(conn_type),
                url_mask_password(url).c_str(), reason);
        return nullptr;
    };
    if (conn_type == rtmp_conn_type::server) return fail("with un-support conn-type");
    auto url_info = rtmp_parse_url(url);
    if (!url_info) return fail("when get net socket info");
    // A name is looked up in the background, and the connection waits for its address in the module.
    netx_lookup lookup(url_info->host);
    os::socket socket;
    if (const auto ip = lookup.ip(); ip && !(socket = netx_connect_by_addr({*ip, url_info->port}))) {
        return fail("when get net socket info");
    }

    const std::lock_guard lock(mod.shared_->mutex);
    rtmp_conn_ptr conn = socket ? mod.add_conn(std::move(socket), conn_type, std::move(*url_info), std::move(user))
                                : mod.add_conn(std::move(lookup), conn_type, std::move(*url_info), std::move(user));
    // The worker may have chosen its long wait before the connection came.
    rtmp_wake(mod);
    return conn;
}

rtmp_conn_ptr rtmp_create_conn(rtmp_mod& mod, os::socket accepted) {
    const std::lock_guard lock(mod.shared_->mutex);
    rtmp_conn_ptr conn = mod.add_conn(std::move(accepted), rtmp_conn_type::server);
    rtmp_wake(mod);
    return conn;
}

template <class Start>
rtmp_conn_ptr rtmp_mod::add_conn(Start start, rtmp_conn_type conn_type, rtmp_url_info url_info,
                                 std::weak_ptr<void> user) {
    if (destroyed_) return nullptr;
    const uintptr_t id = ++last_id_;
    auto conn =
        std::make_shared<rtmp_conn>(*this, id, std::move(start), conn_type, std::move(url_info), std::move(user));
    conns_.emplace(id, conn);
    if constexpr (std::is_same_v<Start, netx_lookup>) {
        resolving_.push_back(id);
        return conn;
    } else {
        if (conn->watch(netx_event_add)) return conn;
        conns_.erase(id);
        return nullptr;
    }
}

/// A connection that has its server's address connects; one whose name is not found ends.
void rtmp_mod::connect_resolved() {
    const uint32_t now = tick_ms32();
    for (const uintptr_t id : std::exchange(resolving_, {})) {
        const auto found = conns_.find(id);
        if (found == conns_.end()) continue;
        const rtmp_conn_ptr conn = found->second;
        if (!conn->connect_when_found(now)) {
            conn->end();
        } else if (conn->resolving()) {
            resolving_.push_back(id);
        }
    }
}

void rtmp_mod::drop_conns() {
    unflushed_.clear();
    for (const auto& [id, conn] : std::exchange(conns_, {})) conn->detach();
}

void rtmp_mod::accept_conns() {
    while (os::socket accepted = listener_.accept()) {
        if (conns_.size() >= capacity_ && !make_room()) {
            JME_WARN("rtmp_wait() refuses a connection with all %zu places taken by streams.", capacity_);
        } else if (!add_conn(std::move(accepted), rtmp_conn_type::server)) {
            JME_ERR("rtmp_wait() failed when rtmp__server().");
        }
    }
}

/// When strangers fill the table, the one that has waited longest without starting a stream makes way for a newcomer,
/// so that they cannot keep a real client out for longer than the setup time-out.
bool rtmp_mod::make_room() {
    const auto waiting = std::ranges::find_if(conns_, [](const auto& entry) {
        return entry.second->session_.is_server() && entry.second->session_.in_setup();
    });
    if (waiting == conns_.end()) return false;
    const rtmp_conn_ptr stranger = waiting->second;
    JME_INFO("rtmp_wait() ends a connection in state[%d] to make room.", static_cast<int>(stranger->session_.state()));
    stranger->end();
    return true;
}

void rtmp_mod::serve(const netx_event& event) {
    const auto found = conns_.find(event.user1);
    const rtmp_conn_ptr conn = found != conns_.end() ? found->second : nullptr;
    try {
        if (event.user1 == listener_id) accept_conns();
        if (!conn || conn->run(event.events, receive_buffer_) == rtmp_step::going) return;
    } catch (const std::bad_alloc&) {
        JME_ERR("rtmp_wait() failed with no memory.");
    }
    if (conn) conn->end();
}

/// A write that fails leaves the queue as it is, and the connection waits to be writable, so the next wait meets
/// the same failure and ends it.
void rtmp_mod::flush_deferred() {
    for (const rtmp_conn_ptr& conn : unflushed_) {
        conn->flush_pending_ = false;
        if (conn->alive() && !conn->awaiting_room_) conn->flush();
    }
    unflushed_.clear();
}

/// Ends the connections whose peers have had their time. A connection with a backlog has its rate checked when its
/// socket stirs; one without raises no events, and is checked here.
void rtmp_mod::sweep() {
    const uint32_t now = tick_ms32();
    if (now - last_sweep_ < rtmp_check_interval_ms) return;
    last_sweep_ = now;

    // Both call the user, who may change the map.
    std::vector<rtmp_conn_ptr> expired, due;
    for (const auto& [id, conn] : conns_) {
        const bool was_empty = conn->session_.output().empty();
        if (conn->session_.expired(now)) {
            expired.push_back(conn);
        } else if (was_empty && !conn->session_.output().empty()) {
            conn->flush();  // a ping
        } else if (was_empty && conn->session_.rate_check_is_due(now)) {
            due.push_back(conn);
        }
    }
    for (const rtmp_conn_ptr& conn : expired) {
        JME_INFO("rtmp_wait() ends a connection whose peer has had its time in state[%d].",
                 static_cast<int>(conn->session_.state()));
        conn->end();
    }
    for (const rtmp_conn_ptr& conn : due) conn->check_rate();
}

}  // namespace jme

// A node's life and its pass.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "jtunnel/link_manage.h"
#include "jtunnel/node_cb.h"
#include "jtunnel/tunnel_cb.h"
#include "platforms/api/system.h"

namespace jme::p2p {
namespace {

constexpr uint32_t default_wait_time_ms = 10;
constexpr uint32_t max_timers_per_pass = 50;

bool switched_on(const char* variable) {
    const auto value = os::environment(variable);
    return value && std::strtol(value->c_str(), nullptr, 10) != 0;
}

}  // namespace

node_cb::node_cb(const protocol& rules, node_create_param param)
    : rules_(rules),
      settings_(std::move(param)),
      nat_test_(switched_on(rules.nat_test_variable)),
      partial_messages_(settings_.max_partial_bytes, [this](size_t held) { return end_largest_partial(held); }) {}

node_ptr node_create(const protocol& rules, const node_create_param& param) {
    if (param.p2pid.empty() || !connect_fits(rules, param.p2pid.size(), 1)) {
        P2P_ERR(rules.log, "@__create", "invalid param");
        return nullptr;
    }
    node_create_param settings = param;
    std::string* const failure = std::exchange(settings.failure, nullptr);
    if (settings.wait_time == 0) settings.wait_time = default_wait_time_ms;
    settings.idle_wait_time = std::max(settings.idle_wait_time, settings.wait_time);
    if (settings.max_peer_links == 0) settings.max_peer_links = default_max_peer_links;
    if (settings.max_partial_bytes == 0) settings.max_partial_bytes = default_max_partial_bytes;
    if (!settings.proxy_local) settings.proxy_port.clear();
    if (!settings.network) settings.network = system_network_create(rules.log);
    if (!settings.network) {
        P2P_ERR(rules.log, "@__create", "fail when netx_create(%zu)", max_sockets);
        return nullptr;
    }
    const auto node = std::make_shared<node_cb>(rules, std::move(settings));
    if (!node->start(failure)) return nullptr;

    // Tunnels own their node too, so the user's handle has a count of its own, which ends them.
    return {node.get(), [owner = node](node_cb*) { owner->end(); }};
}

bool node_cb::start(std::string* failure) {
    const node_call call(*this);
    run_timers();
    for (const uint16_t port : settings_.proxy_port) {
        if (!open_socket({settings_.local_ip, port}, true)) {
            const int error = os::last_error();
            P2P_ERR(*this, "@__create", "failed when @_socket__create.");
            if (failure) *failure = format("cannot open UDP port %u: %s", port, os::error_text(error).c_str());
            return false;
        }
    }
    if (!settings_.own_thread) return true;
    thread_ = jthread_create([self = shared_from_this()] {
        while (node_wait(*self) == 0) {
        }
    });
    if (!thread_) P2P_ERR(*this, "@__create", "fail when thread_create");
    return static_cast<bool>(thread_);
}

int node_destroy(node_cb& node) {
    if (node.end()) return 0;
    P2P_ERR(node, "@_destroy", "fail when @_cb_check_valid");
    return -1;
}

bool node_cb::end() {
    jthread own_thread;  // joined once the lock is free
    const node_call call(*this);
    if (!std::exchange(active_, false)) return false;
    own_thread = std::move(thread_);
    while (!tunnels_.empty()) tunnels_.begin()->second->inactive(ending::silent);
    if (in_pass_) {
        net().wake();
    } else {
        finish_pass();
    }
    return true;
}

bool node_is_active(const node_cb& node) {
    const std::lock_guard lock(node.rules().lock);
    return node.active();
}

void node_wake(const node_cb& node) {
    node.net().wake();
}

int node_wait(node_cb& node) {
    const node_call call(node);
    if (!node.active_) return 1;
    node.in_pass_ = true;
    try {
        node.schedule();
    } catch (const std::bad_alloc&) {
        P2P_ERR(node, "@__schedule", "fail when malloc");
    }
    node.in_pass_ = false;
    node.finish_pass();
    return 0;
}

void node_cb::schedule() {
    std::array<netx_event, max_sockets> events;
    int ready = 0;
    idle_wait_ = settings_.idle_wait_time > settings_.wait_time && nothing_due();
    const uint32_t timeout_ms = idle_wait_ ? settings_.idle_wait_time : settings_.wait_time;
    {
        const scoped_unlock unlocked(rules_.lock);
        ready = net().wait(events, timeout_ms);
    }
    idle_wait_ = false;
    if (!active_) return;
    if (ready < 0) {
        P2P_ERR(*this, "@__schedule", "netx_wait() == ret[%d].", ready);
    } else {
        run_timers();
        run_deferred();
        while (ready > 0) handle_event(events[--ready]);
    }
    resume_parked();
    run_deferred();
}

/// Datagrams wake the wait, and every call on the node ends it too; the clock paces the rest.
bool node_cb::nothing_due() const {
    return tunnels_.empty() && timers_.empty() && deferred_.empty() && parked_.empty() && pass_end_.empty();
}

void node_cb::end_idle_wait() {
    if (!std::exchange(idle_wait_, false)) return;
    run_timers();
    net().wake();
}

void node_cb::run_timers() {
    tick_ = net().now_us() / 1000;
    timer_ex_sch(timers_, max_timers_per_pass, static_cast<uint32_t>(tick_));
}

void node_cb::handle_event(const netx_event& event) {
    const auto found = sockets_.find(event.user1);
    if (found == sockets_.end()) return;
    const socket_ptr socket = found->second;
    if ((event.events & os::poll_write) != 0) socket->on_send();
    // Reading is also what clears a socket's error.
    if ((event.events & (os::poll_read | os::poll_exception)) != 0) receive_all(socket);
}

void node_cb::resume_parked() {
    for (const tunnel_ptr& tunnel : std::exchange(parked_, {})) tunnel->resume();
}

void node_cb::finish_pass() {
    while (!pass_end_.empty()) {
        for (const auto& task : std::exchange(pass_end_, {})) task();
    }
    if (!active_) {
        parked_.clear();
        sockets_.clear();
    }
    std::erase_if(sockets_, [](const auto& entry) { return !entry.second->fixed() && entry.second.use_count() == 1; });
}

void node_cb::run_deferred() {
    while (!deferred_.empty()) {
        // Taken out first, so that a thread that gets the lock meanwhile runs only its own.
        for (const auto& task : std::exchange(deferred_, {})) {
            try {
                task();
            } catch (const std::bad_alloc&) {
                P2P_ERR(log(), "@__schedule", "fail when malloc");
            }
        }
    }
}

socket_ptr node_cb::open_socket(endpoint local, bool fixed) {
    const uintptr_t id = ++last_socket_id_;
    auto port = net().open(local, id);
    if (!port) return nullptr;
    return sockets_.emplace(id, std::make_shared<socket_cb>(rules_.log, std::move(port), fixed)).first->second;
}

socket_ptr node_cb::share_socket() {
    for (const auto& [id, socket] : sockets_) {
        if (!socket->fixed() || rules_.dials_from_fixed_port) return socket;
    }
    return open_socket();
}

tunnel_ptr node_cb::find_tunnel(std::string_view p2pid, endpoint address) const {
    if (const auto found = by_p2pid_.find(p2pid); found != by_p2pid_.end()) return found->second->shared_from_this();
    const auto found = by_address_.find(address);
    return found == by_address_.end() ? nullptr : found->second->shared_from_this();
}

tunnel_ptr node_cb::find_dialled(const std::string& host, uint16_t port) const {
    for (const auto& [key, tunnel] : tunnels_) {
        if (tunnel->dialled_as(host, port)) return tunnel;
    }
    return nullptr;
}

tunnel_ptr node_cb::create_tunnel(const tunnel_setup& setup) {
    if (!connect_fits(rules_, p2pid().size(), setup.remote_p2pid.size())) {
        P2P_ERR(*this, "@_tunnel__create", "invalid remote p2pid or proxy_addr");
        return nullptr;
    }
    auto tunnel = std::make_shared<tunnel_cb>(*this, setup);
    tunnels_.emplace(tunnel.get(), tunnel);
    if (!setup.remote_p2pid.empty()) enter_p2pid(*tunnel);
    // A tunnel to this very node has no datagrams, whatever address it was given.
    if (setup.remote != endpoint{} && setup.remote_p2pid != p2pid()) tunnel->add_remote_addr(setup.remote);

    if (settings_.on_tunnel_create) {
        defer([this, tunnel] {
            if (tunnel->active()) call_user([&] { settings_.on_tunnel_create(tunnel); });
        });
    } else if (!tunnel->has_user()) {
        link_manage_cb::create(tunnel);
    }
    return tunnel;
}

void node_cb::enter_p2pid(tunnel_cb& tunnel) {
    by_p2pid_.emplace(tunnel.remote_p2pid(), &tunnel);
}

void node_cb::enter_address(tunnel_cb& tunnel, endpoint address) {
    tunnel_cb*& owner = by_address_[address];
    if (owner != nullptr && owner != &tunnel) {
        P2P_WARN(tunnel, "@_tunnel__add_remote_addr", "repeat addr %s", endpoint_text(address).c_str());
    }
    owner = &tunnel;
}

void node_cb::leave_address(tunnel_cb& tunnel, endpoint address) {
    const auto entry = by_address_.find(address);
    if (entry != by_address_.end() && entry->second == &tunnel) by_address_.erase(entry);
}

void node_cb::remove_tunnel(tunnel_cb& tunnel) {
    claim(tunnel);
    by_p2pid_.erase(tunnel.remote_p2pid());
    for (const endpoint address : tunnel.addresses()) leave_address(tunnel, address);
    tunnels_.erase(&tunnel);
}

/// The tunnel that holds the most of an unfinished message gives way, so that a flood costs the flooder.
bool node_cb::end_largest_partial(size_t held) {
    tunnel_cb* largest = nullptr;
    for (const auto& [key, tunnel] : tunnels_) {
        if (tunnel->largest_partial() > held && (!largest || tunnel->largest_partial() > largest->largest_partial())) {
            largest = tunnel.get();
        }
    }
    if (!largest) return false;
    P2P_WARN(*largest, "@_tunnel__on_user_data", "end the tunnel with %zu bytes of an unfinished message",
             largest->largest_partial());
    largest->inactive(ending::notified);
    return true;
}

bool node_cb::admit_peer_link() {
    if (peer_links_ >= settings_.max_peer_links) return false;
    ++peer_links_;
    return true;
}

void node_cb::claim(tunnel_cb& tunnel) {
    if (const auto place = std::exchange(tunnel.unclaimed_place, std::nullopt)) unclaimed_.erase(*place);
}

std::string node_cb::describe() const {
    return format("cb[%s]", printable(p2pid()).c_str());
}

}  // namespace jme::p2p

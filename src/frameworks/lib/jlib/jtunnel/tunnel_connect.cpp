// Connecting a tunnel: directly, or through a relay that tells each side the other's addresses. Whatever came before,
// the first connect that arrives directly connects a side.
#include "jcore/time/tick.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {
namespace {

constexpr uint64_t connect_interval_ms = 2000;
constexpr uint32_t max_connect_attempts = 5;
constexpr uint32_t max_connect_cycles = 3;
constexpr uint64_t last_wait_ms = 20'000;

/// How often a tunnel asks whether its names have been found.
constexpr uint64_t lookup_interval_ms = 10;

constexpr uint32_t ports_per_sweep = 100;
constexpr uint32_t highest_port = 0xffff;
constexpr uint32_t sweep_intervals = highest_port / ports_per_sweep + 1;

endpoint with_port(endpoint address, uint32_t port) {
    return {address.ip, static_cast<uint16_t>(port)};
}

}  // namespace

bool tunnel_cb::connect() {
    if (connected() || !names_.empty()) return true;
    if (remote_p2pid_ == node_->p2pid()) {
        loopback_ = unlimited_ = true;
        connect_state_ = tunnel_connected;
        on_connected();
        estimator_->on_loopback();
        return true;
    }
    initiator_ = true;
    const bool direct = send_addr_ != endpoint{};
    if (!send_msg_connect(direct ? connect_type::send_addr : connect_type::proxy)) {
        P2P_ERR(*this, "@_tunnel__connect", "fail when @_tunnel__send_msg_connect");
        return false;
    }
    await_connect(direct ? tunnel_connecting_direct : tunnel_connecting_proxy);
    return true;
}

void tunnel_cb::await_addresses(std::vector<tunnel_name> names) {
    names_ = std::move(names);
    if (const auto remote = std::ranges::find(names_, false, &tunnel_name::proxy); remote != names_.end()) {
        dialled_host_ = remote->lookup.host();
        dialled_port_ = remote->port;
    }
    start_timer(timer_connect_, lookup_interval_ms, &tunnel_cb::on_timeout_lookup);
}

/// Its links learn of a name that is not found as of a peer that does not answer.
void tunnel_cb::on_timeout_lookup() {
    const uint32_t now = tick_ms32();
    bool waiting = false;
    for (tunnel_name& name : names_) {
        const netx_lookup_state state = name.lookup.state(now);
        waiting |= state == netx_lookup_state::waiting;
        if (state == netx_lookup_state::waiting || state == netx_lookup_state::found) continue;
        P2P_ERR(*this, "@__get_sockaddr_in_by_addr", "fail when gethostbyname(%s): %s",
                printable(name.lookup.host()).c_str(), netx_lookup_state_text(state));
        inactive(ending::notified);
        return;
    }
    if (waiting) {
        start_timer(timer_connect_, lookup_interval_ms, &tunnel_cb::on_timeout_lookup);
        return;
    }
    for (const tunnel_name& name : std::exchange(names_, {})) {
        const endpoint address{*name.lookup.ip(), name.port};
        if (name.proxy) {
            proxy_addr_ = address;
        } else {
            remote_addr_ = send_addr_ = address;
            if (remote_p2pid_ != node_->p2pid()) add_remote_addr(address);
        }
    }
    if (!connect()) {
        P2P_ERR(*this, "@_tunnel_create", "fail when @_tunnel__connect");
        inactive(ending::notified);
    }
}

bool tunnel_cb::send_msg_connect(connect_type type, unsigned flags) {
    if ((flags & from_new_socket) != 0) {
        socket_ptr fresh = node_->open_socket();
        if (!fresh) {
            P2P_ERR(*this, "@_tunnel__send_msg_connect", "fail when @_socket__create");
            return false;
        }
        socket_ = std::move(fresh);
    }
    switch (type) {
        case connect_type::proxy: return send_connect_to(proxy_addr_, flags);
        case connect_type::public_addr:
            // A NAT that gives every destination a port of its own tends to take the next ones.
            return send_connect_to(public_addr_) && send_connect_to(with_port(public_addr_, public_addr_.port + 2)) &&
                   send_connect_to(with_port(public_addr_, public_addr_.port + 1));
        case connect_type::private_addr: return send_connect_to(private_addr_);
        case connect_type::send_addr: return send_connect_to(send_addr_);
        case connect_type::sweep: return send_connect_to(with_port(public_addr_, sweep_port_));
    }
    return false;
}

bool tunnel_cb::send_connect_to(endpoint peer, unsigned flags) {
    if (!socket_) socket_ = node_->share_socket();
    if (!socket_) {
        P2P_ERR(*this, "@_tunnel__send_msg_connect", "fail when @_socket__create");
        return false;
    }
    const auto local_ip = node_->net().local_ip(peer);
    if (!local_ip) {
        P2P_ERR(*this, "@_tunnel__send_msg_connect", "fail when @__get_local_addr");
        return false;
    }
    frame_header header{.type = msg_connect};
    span_writer out = begin_frame();
    write_connect(out, {.request_new_port = (flags & request_new_port) != 0,
                        .initial_seq = fragment_base_,
                        .private_addr = {*local_ip, socket_->port().number()},
                        .connected = connected(),
                        .instance = instance_,
                        .from_p2pid = node_->p2pid(),
                        .to_p2pid = remote_p2pid_,
                        .items = rules_.scrambles_on_request ? byte_span(scramble_request_item) : byte_span()});
    return send_msg(peer, header, out);
}

void tunnel_cb::relay(const connect_body& connect) {
    frame_header header{.type = msg_connect};
    span_writer out = begin_frame();
    write_connect(out, connect);
    if (!send_msg(send_addr_, header, out)) {
        P2P_ERR(*this, "@_tunnel__forward_msg_connect", "fail when @_tunnel__send_msg");
    }
}

/// Either attempt may fail, as the peer's private network is usually out of reach.
void tunnel_cb::try_peer_addresses() {
    if (public_addr_ != private_addr_) send_msg_connect(connect_type::public_addr);
    send_msg_connect(connect_type::private_addr);
}

void tunnel_cb::await_connect(tunnel_state state) {
    connect_state_ = state;
    start_timer(timer_connect_, connect_interval_ms, &tunnel_cb::on_timeout_connect);
}

bool tunnel_cb::is_same_peer(const connect_body& connect) const {
    return (remote_p2pid_.empty() || remote_p2pid_ == connect.from_p2pid) &&
           (peer_instance_ == 0 || peer_instance_ == connect.instance);
}

void tunnel_cb::on_relayed_call(const connect_body& connect) {
    peer_instance_ = connect.instance;
    // A caller that is not behind a NAT can simply be called back.
    if (public_addr_ != private_addr_) {
        send_msg_connect(connect_type::proxy, connect.request_new_port ? unsigned{from_new_socket} : 0U);
    }
    try_peer_addresses();
    await_connect(tunnel_connecting_direct);
}

void tunnel_cb::on_relayed_answer(const connect_body& connect) {
    peer_instance_ = connect.instance;
    if (connect_state_ != tunnel_connecting_proxy && !connected()) {
        P2P_ERR(*this, "@_tunnel__on_msg_connect", "unexpect connect_state[%d]", connect_state_);
        return;
    }
    private_addr_ = connect.private_addr;
    public_addr_ = connect.public_addr;
    if (connected()) {
        if (node_->find_tunnel({}, private_addr_).get() == this) send_addr_ = private_addr_;
    } else if (connect.request_new_port && public_addr_ != private_addr_) {
        P2P_ERR(*this, "@_tunnel__on_msg_connect", "unexpect request_new_port");
    } else {
        try_peer_addresses();
        await_connect(tunnel_connecting_direct);
    }
}

void tunnel_cb::on_direct_connect(const connect_body& connect, const socket_ptr& socket, endpoint sender,
                                  bool expected) {
    peer_instance_ = connect.instance;
    last_receive_ = tick_ms();
    if (expected) heard_ = true;
    if (!socket_) socket_ = socket;
    if (add_remote_addr(sender) && (sender == private_addr_ || send_addr_ == endpoint{})) send_addr_ = sender;
    if (remote_p2pid_.empty()) {
        remote_p2pid_ = connect.from_p2pid;
        node_->enter_p2pid(*this);
    }

    const bool connects = !connected();
    if (connects) {
        urgent_.in.start_after(connect.initial_seq);
        normal_.in.start_after(connect.initial_seq);
        stop_timer(timer_connect_);
        connect_state_ = tunnel_connected;
    }
    if (!connect.connected && !send_connect_to(sender)) {
        P2P_ERR(*this, "@_tunnel__on_msg_connect", "fail when @_tunnel__send_msg_connect");
    }
    if (connects) on_connected();
}

void tunnel_cb::on_connected() {
    notify({.type = tunnel_notify_type::connected});
    if (loopback_) return;
    start_timer(timer_keepalive_, keepalive_interval_ms, &tunnel_cb::on_timeout_keepalive);
    start_timer(timer_release_, release_timeout_ms, &tunnel_cb::on_timeout_release);
}

void tunnel_cb::on_timeout_connect() {
    if (connect_state_ == tunnel_wait_connect_back) {
        sweep_ports();
        return;
    }
    // The count is never reset, so after a restart each state has a single interval.
    if (++connect_attempts_ >= max_connect_attempts) {
        on_attempts_used_up();
        return;
    }
    if (connect_state_ == tunnel_connecting_proxy) {
        send_msg_connect(connect_type::proxy);
    } else if (send_addr_ != endpoint{}) {
        send_msg_connect(connect_type::send_addr);
    } else if (initiator_) {
        try_peer_addresses();
    }
    // A called side has opened its NAT with its first round; the caller's attempts, which it answers, do the rest.
    // Repeating them would have us send to addresses that a relay names, and that never asked us, again and again.
    await_connect(connect_state_);
}

void tunnel_cb::on_attempts_used_up() {
    if (connect_state_ == tunnel_connecting_proxy) {
        P2P_WARN(*this, "@_tunnel__on_timeout_connect", "connect proxy fail");
        inactive(ending::notified);
    } else if (proxy_addr_ == endpoint{}) {
        inactive(ending::notified);
    } else if (!initiator_ && node_->nat_test() && connect_attempts_ < max_connect_attempts + sweep_intervals) {
        // The caller sweeps the ports of our NAT, which takes many minutes to find the one that reaches us.
        await_connect(connect_state_);
    } else if (!initiator_) {
        P2P_WARN(*this, "@_tunnel__on_timeout_connect", "called connect caller fail");
        inactive(ending::notified);
    } else if (node_->nat_test()) {
        await_connect(tunnel_wait_connect_back);
    } else if (++connect_cycles_ < max_connect_cycles) {
        // New ports on both sides give both NATs a new start; the new instance has the peer replace its tunnel.
        instance_ = static_cast<uint32_t>(tick_ms() & rules_.instance_mask);
        peer_instance_ = 0;
        send_msg_connect(connect_type::proxy, from_new_socket | request_new_port);
        await_connect(tunnel_connecting_proxy);
    } else {
        // Out of restarts, the initiator waits a last while, as the peer may still call; then its links hear of it.
        start_timer(timer_connect_, last_wait_ms, &tunnel_cb::on_timeout_last_wait);
    }
}

void tunnel_cb::on_timeout_last_wait() {
    P2P_WARN(*this, "@_tunnel__on_timeout_connect", "connect peer fail");
    inactive(ending::notified);
}

void tunnel_cb::sweep_ports() {
    if (sweep_port_ > highest_port) {
        P2P_WARN(*this, "@_tunnel__on_timeout_connect", "called connect caller fail");
        inactive(ending::notified);
        return;
    }
    const uint32_t last = std::min(sweep_port_ + ports_per_sweep - 1, highest_port);
    for (; sweep_port_ <= last; ++sweep_port_) {
        if (!send_msg_connect(connect_type::sweep)) {
            P2P_ERR(*this, "@_tunnel__on_timeout_connect", "fail when @_tunnel__send_msg_connect");
        }
    }
    await_connect(tunnel_wait_connect_back);
}

}  // namespace jme::p2p

// A node's receive path: from a datagram to the tunnel that it belongs to, or that it makes.
#include "jcore/container/tlv.h"
#include "jcore/net/net_ex.h"
#include "jtunnel/node_cb.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {
namespace {

/// A flooded socket must leave time for the timers and the other sockets.
constexpr int max_datagrams_per_event = 1024;

/// Anyone can make a tunnel with one datagram.
constexpr size_t max_unclaimed_tunnels = 4096;

bool asks_for_scrambling(const node_cb& node, byte_span items) {
    bool scramble = false;
    while (!items.empty()) {
        const auto item = tlv_parse(items);
        if (!item) {
            P2P_ERR(node, "@_tunnel__on_msg_connect", "failed when tlv_parse()");
            break;
        }
        if (item->type == scramble_item_type) scramble = item->number != 0;
        items = items.subspan(item->size());
    }
    return scramble;
}

/// Why a connect for this node cannot be served, or null.
const char* fault_of(const node_cb& node, const connect_body& connect) {
    if (connect.from_p2pid == node.p2pid()) return "receive connect from self, not support";
    if (!connect_fits(node.rules(), node.p2pid().size(), connect.from_p2pid.size())) return "from_p2pid is too long";
    if (!node.rules().numbers.holds(connect.initial_seq)) return "invalid initial frag_seq";
    return nullptr;
}

}  // namespace

void node_cb::receive_all(const socket_ptr& socket) {
    for (int count = 0; count < max_datagrams_per_event && active_; ++count) {
        endpoint sender;
        const os::io_result result = socket->port().receive_from(receive_buffer_, sender);
        if (result.status == os::io_status::would_block) return;
        if (result.status == os::io_status::reset) continue;
        if (!result.ok()) {
            P2P_ERR(*socket, "@__schedule", "fail when recvfrom:%d", result.error);
            return;
        }
        on_recv(socket, std::span(receive_buffer_).first(result.size), sender);
        run_deferred();
    }
}

void node_cb::on_recv(const socket_ptr& socket, std::span<uint8_t> datagram, endpoint sender) {
    const auto received = open_frame(rules_, datagram, ip_text(sender.ip));
    if (!received || sender.port == 0) return;
    const msg_type type = received->header.type;

    tunnel_ptr tunnel = find_tunnel({}, sender);
    if (!tunnel && type == msg_connect) {
        on_msg_connect(socket, *received, sender);
        return;
    }
    if (!tunnel) {
        bool host_known = false;
        tunnel = find_moved(*received, sender, host_known);
        // A release to another port of a peer's host could reach the peer through its NAT and end its tunnel.
        if (!tunnel && !host_known && type != msg_release) send_msg_release(*socket, sender, received->scrambled);
        if (!tunnel) return;
    }

    note_activity(*tunnel);
    const auto order = tunnel->admit(*received, sender);
    // Whatever its number, a release only has the tunnel ask its peer.
    if (type == msg_release) {
        tunnel->on_msg_release();
        return;
    }
    if (order == tunnel_cb::arrival::refused) return;
    const bool after_hole = order == tunnel_cb::arrival::after_hole;
    switch (type) {
        case msg_connect: on_msg_connect(socket, *received, sender); break;
        case msg_keepalive: break;
        case msg_data: tunnel->on_msg_data(*received, after_hole); break;
        case msg_ack: tunnel->on_msg_ack(received->header, received->body); break;
        case msg_ack_req: tunnel->send_msg_ack(); break;
        default: P2P_ERR(*tunnel, "@__on_recv", "unknown msg type:%d", type);
    }
    if (after_hole && type != msg_data && tunnel->active()) tunnel->send_msg_ack();
}

/// The connected tunnel whose peer's NAT has given it the sender's port, as the datagram's numbers prove, moved there.
/// `host_known` tells whether some tunnel has a peer on the sender's host.
tunnel_ptr node_cb::find_moved(const frame& received, endpoint sender, bool& host_known) {
    for (auto entry = by_address_.lower_bound({sender.ip, 0});
         entry != by_address_.end() && entry->first.ip == sender.ip; ++entry) {
        tunnel_cb& tunnel = *entry->second;
        host_known |= tunnel.connected();
        if (!tunnel.proves_own(received)) continue;
        tunnel.move_to(entry->first, sender);
        return tunnel.shared_from_this();
    }
    return nullptr;
}

/// Tells a peer that still has a tunnel to us that we have none. It will ask again if this is lost.
void node_cb::send_msg_release(socket_cb& socket, endpoint peer, bool scrambled) {
    const auto datagram = std::span(message_buffer_).first(frame_header_size);
    seal_frame(rules_, {.type = msg_release, .msg_seq = rules_.numbers.none()}, datagram, scrambled);
    socket.port().send_to(datagram, peer);
}

void node_cb::on_msg_connect(const socket_ptr& socket, const frame& received, endpoint sender) {
    const auto connect = read_connect(received.body);
    if (!connect || connect->from_p2pid.empty()) {
        const std::string from = ip_text(sender.ip);
        P2P_ERR_FOR(*this, from, "@_tunnel__on_msg_connect", "%s (from %s)",
                    connect ? "from_p2pid is null" : "invalid len", from.c_str());
        return;
    }
    if (!connect->to_p2pid.empty() && connect->to_p2pid != p2pid()) {
        forward_msg_connect(*connect, sender);
        return;
    }
    if (const char* fault = fault_of(*this, *connect)) {
        const std::string from = ip_text(sender.ip);
        P2P_ERR_FOR(*this, from, "@_tunnel__on_msg_connect", "%s (from %s)", fault, from.c_str());
        return;
    }

    const bool relayed = connect->hop_count > 0;
    if (relayed && !is_relay(sender)) {
        // Otherwise anyone could have us send connects to any address that it names.
        P2P_WARN(*this, "@_tunnel__on_msg_connect", "relayed connect from %s, which is no connected peer",
                 endpoint_text(sender).c_str());
        return;
    }
    const bool scramble = rules_.scrambles_on_request ? asks_for_scrambling(*this, connect->items) : received.scrambled;
    bool held_back = false;
    tunnel_ptr tunnel = find_caller(*connect, relayed ? endpoint{} : sender, held_back);
    if (held_back) return;
    const bool is_new = !tunnel;
    if (is_new) {
        tunnel = admit_caller({.remote_p2pid = connect->from_p2pid,
                               .remote = relayed ? endpoint{} : sender,
                               .proxy = relayed ? sender : endpoint{},
                               .private_addr = connect->private_addr,
                               .public_addr = connect->public_addr,
                               .scramble = scramble});
    } else if (rules_.scrambles_on_request) {
        tunnel->set_scrambling(scramble);
    }

    if (!relayed) {
        tunnel->on_direct_connect(*connect, socket, sender, !is_new);
    } else if (is_new) {
        tunnel->on_relayed_call(*connect);
    } else {
        tunnel->on_relayed_answer(*connect);
    }
}

void node_cb::forward_msg_connect(connect_body connect, endpoint sender) {
    if (!settings_.proxy_local) {
        P2P_WARN(*this, "@_tunnel__on_msg_connect", "to_p2pid is not me and me does not enable proxy, ingore");
        return;
    }
    const tunnel_ptr onward = find_tunnel(connect.to_p2pid);
    if (!onward) {
        P2P_ERR(*this, "@_tunnel__forward_msg_connect", "fail when @_tunnel__get(%s)",
                printable(connect.to_p2pid).c_str());
        return;
    }
    if (connect.hop_count == UINT8_MAX) {
        // Counted on, it would read as a direct connect from the relay.
        P2P_WARN(*this, "@_tunnel__forward_msg_connect", "hop_count is at its limit, ingore");
        return;
    }
    // The callee calls the addresses that we pass on, so they must come from a peer that has shown it is one, and the
    // public one is what we saw. Only another relay's word stands for a caller that we cannot see.
    const tunnel_ptr from = connected_peer_at(sender, connect.from_p2pid);
    if (!from) {
        P2P_WARN(*this, "@_tunnel__forward_msg_connect", "connect to pass on from %s, which is no connected peer",
                 endpoint_text(sender).c_str());
        return;
    }
    if (connect.hop_count++ == 0 || from->remote_p2pid() == connect.from_p2pid) connect.public_addr = sender;
    onward->relay(connect);
}

/// The connected tunnel that a datagram from `sender` came over. A caller that starts over on a new port speaks from
/// an address we have not seen yet, but from the host that its tunnel has.
tunnel_ptr node_cb::connected_peer_at(endpoint sender, std::string_view from_p2pid) const {
    if (tunnel_ptr tunnel = find_tunnel({}, sender); tunnel && tunnel->connected()) return tunnel;
    tunnel_ptr caller = find_tunnel(from_p2pid);
    const bool same_host =
        caller && caller->connected() &&
        std::ranges::any_of(caller->addresses(), [&](endpoint known) { return known.ip == sender.ip; });
    return same_host ? caller : nullptr;
}

/// The tunnel that a connect belongs to. One that was made for an earlier life of the peer is ended here, but for a
/// connected one: anyone can send a connect as the peer, so that one asks its peer first, and `held_back` says that
/// the connect waits. A caller that has started over calls again, and finds the tunnel gone if its peer did not answer.
tunnel_ptr node_cb::find_caller(const connect_body& connect, endpoint sender, bool& held_back) {
    while (tunnel_ptr tunnel = find_tunnel(connect.from_p2pid, sender)) {
        if (tunnel->is_same_peer(connect)) return tunnel;
        if (tunnel->connected()) {
            tunnel->check_peer();
            held_back = true;
            return nullptr;
        }
        tunnel->inactive(ending::notified);
    }
    return nullptr;
}

tunnel_ptr node_cb::admit_caller(const tunnel_setup& setup) {
    if (unclaimed_.size() >= max_unclaimed_tunnels) {
        P2P_WARN(*unclaimed_.front(), "@_tunnel__create", "too many tunnels without a link, end the longest idle");
        unclaimed_.front()->inactive(ending::notified);
    }
    tunnel_ptr tunnel = create_tunnel(setup);
    tunnel->unclaimed_place = unclaimed_.insert(unclaimed_.end(), tunnel.get());
    return tunnel;
}

bool node_cb::is_relay(endpoint sender) const {
    const tunnel_ptr tunnel = find_tunnel({}, sender);
    return tunnel && tunnel->connected();
}

void node_cb::note_activity(tunnel_cb& tunnel) {
    if (tunnel.unclaimed_place) unclaimed_.splice(unclaimed_.end(), unclaimed_, *tunnel.unclaimed_place);
}

}  // namespace jme::p2p

#include "jtunnel/socket_cb.h"

#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"

namespace jme::p2p {
namespace {

/// Fragments wait in their tunnels instead, so only a flood of datagrams that want answers comes near this.
constexpr size_t max_queued_datagrams = 8192;

}  // namespace

bool socket_cb::send(byte_span datagram, endpoint peer) {
    if (blocked()) return enqueue(datagram, peer);
    const os::io_result result = port_->send_to(datagram, peer);
    if (result.status == os::io_status::would_block) return enqueue(datagram, peer);
    if (!result.ok()) {
        P2P_ERR(*this, "@_tunnel__send_msg", "fail when sendto:%d to %s", result.error, endpoint_text(peer).c_str());
    }
    return result.ok();
}

bool socket_cb::enqueue(byte_span datagram, endpoint peer) {
    if (queue_.size() >= max_queued_datagrams) {
        P2P_WARN(*this, "@_tunnel__send_msg", "block, %zu datagrams wait already", queue_.size());
        return false;
    }
    if (queue_.empty() && !port_->watch_writable(true)) {
        P2P_ERR(*this, "@_tunnel__send_msg", "fail when netx_ctl");
        return false;
    }
    queue_.push_back({peer, to_vector(datagram)});
    return true;
}

void socket_cb::on_send() {
    for (; !queue_.empty(); queue_.pop_front()) {
        const os::io_result result = port_->send_to(queue_.front().bytes, queue_.front().peer);
        if (result.status == os::io_status::would_block) return;
        if (!result.ok()) P2P_ERR(*this, "@__on_send", "fail when send_to:%d", result.error);
    }
    if (!port_->watch_writable(false)) P2P_ERR(*this, "@__on_send", "fail when netx_ctl");
}

std::string socket_cb::describe() const {
    return format("socket_cb{port %d}", port_->number());
}

}  // namespace jme::p2p

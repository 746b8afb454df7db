/*
 * Keeps one listening socket registered in a poll set and, after a failed accept, mutes it there
 * until resume() finds the rest over.
 */
#include "jcore/net/netx_listener.h"

#include "jcore/net/net_ex.h"
#include "jcore/time/tick.h"

namespace jme {

bool netx_listener::open(netx_poll& set, uint16_t port, const netx_event& event) {
    close();
    socket_ = netx_open(os::socket_type::tcp, {any_ip, port}, address_reuse::yes);
    if (!socket_) return false;
    if (netx_ctl(set, netx_event_add, socket_.handle(), event) != 0) {
        const int error = os::last_error();
        socket_.close();
        os::set_last_error(error);
        return false;
    }
    set_ = &set;
    event_ = event;
    return true;
}

void netx_listener::close() {
    // Leaves the set first, while the handle still names this socket. An open socket implies that
    // set_ was stored by open().
    if (socket_) netx_ctl(*set_, netx_event_del, socket_.handle());
    socket_.close();
    resting_since_.reset();
}

os::socket netx_listener::accept(endpoint* peer) {
    if (!socket_) return {};
    os::io_status status = os::io_status::ok;
    os::socket connection = netx_accept(socket_, peer, &status);
    if (status == os::io_status::failed) {
        // Asking for no events keeps the entry and its user values but stops the reports.
        netx_ctl(*set_, netx_event_mod, socket_.handle(), {0, event_.user1, event_.user2});
        resting_since_ = tick_ms32();
    }
    return connection;
}

void netx_listener::resume() {
    // The unsigned difference survives the tick's wrap: from 0xffffff00 to 0x100 is 512 ms, which
    // is past the rest.
    if (!resting_since_ || tick_ms32() - *resting_since_ < rest_ms) return;
    netx_ctl(*set_, netx_event_mod, socket_.handle(), event_);
    resting_since_.reset();
}

}  // namespace jme

// Links: any number of two-way message channels over one tunnel. The same operations serve both transports.
//
// Callbacks run on the thread that drives the node. The exceptions are the bandwidth, overload, overload-remove and
// rejected notices, and all traffic of a node with itself: these may also come inside any call that changes a link,
// even before `link_create` has returned. So hold no lock that a callback needs across such a call. The accessors at
// the end, and `link_get`, never call back and may be used under any lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "jcore/container/bytes.h"
#include "jtunnel/handles.h"
#include "jtunnel/tunnel.h"
#include "platforms/api/socket.h"

namespace jme::p2p {

enum link_state {
    link_wait_tunnel = 1,  ///< opened here; its tunnel is still connecting
    link_invited = 2,      ///< opened by the peer and not accepted yet
    link_inviting = 3,     ///< opened here; the peer has not answered yet
    link_connected = 4,
};

enum link_notify_type {
    link_notify_connected = 1,         ///< the peer has accepted
    link_notify_released = 2,          ///< the peer or the tunnel has ended the link; the last callback
    link_notify_bandwidth = 3,         ///< `value` is the link's new share in kbps
    link_notify_overload = 11,         ///< after every send while too much is unacknowledged
    link_notify_overload_remove = 12,  ///< the backlog has drained
    link_notify_rejected = 13,         ///< a message was refused for the backlog
};

struct link_notify {
    link_notify_type type{};
    uint32_t value = 0;
};

/// The value of a released notice when the tunnel ended because the peer stopped answering. It is 0 when the link was
/// ended by either side.
inline constexpr uint32_t link_released_unanswered = 1;
/// The value of a released notice when the path stopped passing datagrams of the size of those under way.
inline constexpr uint32_t link_released_narrow_path = 2;

/// Three marks on a link's unacknowledged data.
struct link_watermarks {
    uint32_t reject = 0;
    uint32_t overload = 0;
    uint32_t remove = 0;

    bool operator==(const link_watermarks&) const = default;
};

/// What one end decides about a link, when it opens or accepts it.
struct link_settings {
    uint32_t min_kbps = 0;  ///< reserved for the link; with 0 it takes no share and its rate is measured instead
    uint32_t max_kbps = 0;
    bool urgent = false;  ///< its messages overtake those of the other links

    /// In bytes, or in milliseconds at `max_kbps`. The default is 10, 7 and 2 seconds, or else 64, 48 and 16 MiB.
    link_watermarks overload_size;
    link_watermarks overload_time;

    /// The link lets go of these three when it has ended, so they may hold the link's handle.
    std::function<void(const link_ptr& link, byte_span message)> on_data;
    std::function<void(const link_ptr& link, const link_notify& notice)> on_notify;
    std::any user_data;
};

/// Names the tunnel by `manage`, or else by `cb` and the fields after it, as for `tunnel_create`.
struct link_create_param {
    link_manage_ptr manage;
    node_ptr cb;
    std::string remote_p2pid;
    std::string remote_addr;
    uint16_t remote_port = 0;
    std::string proxy_addr;
    uint16_t proxy_port = 0;
    bool flag_confusion = false;
    link_settings settings;
    byte_span data;  ///< the request, for the peer's `on_link_request`
    bandwidth_trace trace;
};

/// Names the tunnel by `manage`, or else by `cb` and `remote_p2pid`.
struct link_get_param {
    link_manage_ptr manage;
    node_ptr cb;
    std::string remote_p2pid;
    uint32_t link_id = 0;
};

/// Opens a link, and its tunnel if there is none. Null on failure. The link waits while its peer's name is looked up,
/// and is released if it is not found. It lasts until it is destroyed or released, whether or not its handle is kept.
link_ptr link_create(const link_create_param& param);

/// Connects an invited link. 0 or -1.
int link_accept(link_cb& link, const link_settings& settings);

/// Sends the two buffers as one message; a link that was opened here holds it until the peer accepts. Its length or -1.
int link_send(link_cb& link, byte_span buf1, byte_span buf2 = {});

/// Ends the link and tells the peer. No callback starts afterwards, though one may still be running on another thread.
/// A tunnel ends with its last link, in the next pass. 0, or -1 when the link has ended already.
int link_destroy(link_cb& link);

/// The active link that this end knows by that id, or null.
link_ptr link_get(const link_get_param& param);

/// Writes the status text of the link's tunnel and a NUL, or the empty text when they do not fit. 0 or -1.
int link_get_status(link_cb& link, std::span<char> buffer, size_t& length);

/// Gives a tunnel its link manager, as a node without `on_tunnel_create` does. 0 or -1.
int link_manage_on_tunnel_create(const tunnel_ptr& tunnel);

bool link_is_active(const link_cb& link);

/// Active, and in the state `link_connected`.
bool link_is_connected(const link_cb& link);

/// A link that has ended keeps its last state.
link_state link_get_state(const link_cb& link);

/// This end's id of the link, and the peer's. Never 0; final once the state is past `link_wait_tunnel`.
uint32_t link_id(const link_cb& link);
uint32_t link_peer_link_id(const link_cb& link);

/// Stands for the link's tunnel in `link_create` and `link_get`.
link_manage_ptr link_manage(const link_cb& link);

/// Empty while a peer that was dialled by address has not answered.
std::string link_remote_p2pid(const link_cb& link);

/// The address that the tunnel dialled or was dialled from; all zero when it came about through a relay.
endpoint link_remote_addr(const link_cb& link);

/// Empty once the link has ended and its last callback has returned.
std::any link_user_data(const link_cb& link);
void link_set_user_data(link_cb& link, std::any user_data);

struct link_counters {
    uint64_t sent_messages = 0;  ///< offered while connected, rejected ones included
    uint64_t sent_bytes = 0;
    uint64_t rejected_messages = 0;
    uint64_t received_messages = 0;
    uint64_t received_bytes = 0;
    uint64_t queued_bytes = 0;  ///< not acknowledged yet
};

link_counters link_get_counters(const link_cb& link);

}  // namespace jme::p2p

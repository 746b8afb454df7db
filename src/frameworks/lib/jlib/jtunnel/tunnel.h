// A tunnel: two reliable, ordered streams of messages between two nodes. Most users want the links that run over it
// (link.h) and never see one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "jcore/container/bytes.h"
#include "jtunnel/handles.h"

namespace jme::p2p {

/// The longest message, with the link layer's header.
inline constexpr size_t max_message_size = size_t{64} << 20;

/// Has jutp's estimator append every send and arrival to a file, until the process has written `line_limit` lines.
struct bandwidth_trace {
    bool enabled = false;
    std::string file;
    uint32_t line_limit = 0;
};

enum class tunnel_notify_type { connected = 1, sent = 2, inactive = 3, bandwidth = 4 };

struct tunnel_notify {
    tunnel_notify_type type{};
    std::weak_ptr<void> ref;   ///< sent: as given with the message, all of which the peer has now acknowledged
    uint32_t kbps = 0;         ///< bandwidth
    bool unlimited = false;    ///< bandwidth: the peer is on the local network
    uint32_t length = 0;       ///< sent: the bytes after the link layer's header
    uint32_t delay = 0;        ///< sent: milliseconds since it was queued
    bool silent = false;       ///< inactive: this end's user asked for it
    bool unanswered = false;   ///< inactive: the peer stopped answering
    bool narrow_path = false;  ///< inactive: the path lets only smaller datagrams through than those under way
};

struct tunnel_callbacks {
    std::function<void(byte_span message)> on_data;
    std::function<void(const tunnel_notify& notice)> on_notify;
};

/// Needs `remote_addr` and `remote_port`, or `remote_p2pid` and a relay. Addresses are dotted or host names.
struct tunnel_create_param {
    node_ptr cb;
    std::string remote_p2pid;
    std::string remote_addr;
    uint16_t remote_port = 0;
    std::string proxy_addr;
    uint16_t proxy_port = 0;
    bool flag_confusion = false;  ///< scramble; jutp only, as a jp2pex tunnel does what its peer asks for
    tunnel_callbacks callbacks;   ///< a tunnel that has these gets no link manager
    bandwidth_trace trace;
};

/// Makes a tunnel, or finds the one to that peer, and starts connecting it. A host name is looked up in the background
/// meanwhile, and one that is not found ends the tunnel.
tunnel_ptr tunnel_create(const tunnel_create_param& param);

/// For `on_tunnel_create`. 0, or -1 when the tunnel has ended or has a user already.
int tunnel_set_callbacks(tunnel_cb& tunnel, tunnel_callbacks callbacks);

/// Queues one message. Its length, or -1 when it is empty or too long or the tunnel has ended.
int tunnel_send(tunnel_cb& tunnel, byte_span message, std::weak_ptr<void> ref = {}, bool urgent = false);

/// Ends the tunnel without a notice; what is not acknowledged yet is lost. 0, or -1 when it has ended already.
int tunnel_destroy(tunnel_cb& tunnel);

}  // namespace jme::p2p

// jutp, the peer-to-peer transport behind "jutp:". Making a node and forwarding are its own: the other operations are
// those of jtunnel, here under this transport's names.
#pragma once

#include <string_view>

#include "jtunnel/link.h"
#include "jtunnel/node.h"
#include "jtunnel/tunnel.h"

namespace jme {

using utp_cb = p2p::node_cb;
using utp_create_param = p2p::node_create_param;
using utp_tunnel_create_param = p2p::tunnel_create_param;
using utp_link_create_param = p2p::link_create_param;
using utp_link_accept_param = p2p::link_settings;
using utp_link_get_param = p2p::link_get_param;

/// Null without a usable peer id, or when a port cannot be bound.
p2p::node_ptr utp_create(const utp_create_param& param);

struct utp_link_forward_param {
    p2p::link_manage_ptr manage;  ///< the tunnel of the first hop
    bool flag_ack = false;        ///< ask for an answer on success too
    p2p::forward_tag tag{};
    std::string_view to_p2pid;
    byte_span data;
};

/// Sends one message to the `on_forward` of any peer, by way of relays. The answer comes to `on_forward_ack`. 0 or -1.
int utp_link_forward(const utp_link_forward_param& param);

inline constexpr auto& utp_wait = p2p::node_wait;
inline constexpr auto& utp_destroy = p2p::node_destroy;

inline constexpr auto& utp_tunnel_create = p2p::tunnel_create;
inline constexpr auto& utp_tunnel_send = p2p::tunnel_send;
inline constexpr auto& utp_tunnel_destroy = p2p::tunnel_destroy;

inline constexpr auto& utp_link_create = p2p::link_create;
inline constexpr auto& utp_link_accept = p2p::link_accept;
inline constexpr auto& utp_link_send = p2p::link_send;
inline constexpr auto& utp_link_destroy = p2p::link_destroy;
inline constexpr auto& utp_link_get = p2p::link_get;
inline constexpr auto& utp_link_get_status = p2p::link_get_status;
inline constexpr auto& utp_link_manage_on_tunnel_create = p2p::link_manage_on_tunnel_create;

}  // namespace jme

// jp2pex, the peer-to-peer transport behind "rtdp:". Only making a node is its own: the other operations are those of
// jtunnel, here under this transport's names.
#pragma once

#include "jtunnel/link.h"
#include "jtunnel/node.h"
#include "jtunnel/tunnel.h"

namespace jme {

using p2pex_cb = p2p::node_cb;
using p2pex_create_param = p2p::node_create_param;
using p2pex_tunnel_create_param = p2p::tunnel_create_param;
using p2pex_link_create_param = p2p::link_create_param;
using p2pex_link_accept_param = p2p::link_settings;
using p2pex_link_get_param = p2p::link_get_param;

/// Null without a usable peer id, or when a port cannot be bound.
p2p::node_ptr p2pex_create(const p2pex_create_param& param);

inline constexpr auto& p2pexf_wait = p2p::node_wait;
inline constexpr auto& p2pex_destroy = p2p::node_destroy;

inline constexpr auto& p2pex_tunnel_create = p2p::tunnel_create;
inline constexpr auto& p2pex_tunnel_send = p2p::tunnel_send;
inline constexpr auto& p2pex_tunnel_destroy = p2p::tunnel_destroy;

inline constexpr auto& p2pex_link_create = p2p::link_create;
inline constexpr auto& p2pex_link_accept = p2p::link_accept;
inline constexpr auto& p2pex_link_send = p2p::link_send;
inline constexpr auto& p2pex_link_destroy = p2p::link_destroy;
inline constexpr auto& p2pex_link_get = p2p::link_get;
inline constexpr auto& p2pex_link_get_status = p2p::link_get_status;
inline constexpr auto& p2pex_link_manage_on_tunnel_create = p2p::link_manage_on_tunnel_create;

}  // namespace jme

// A node: one peer of a transport, with its sockets and its tunnels to other peers. `p2pex_create` or `utp_create`
// makes it; from then on it is used in the same way on both transports.
//
// Any thread may call any operation of nodes, tunnels and links, also from a callback. Each transport has one lock,
// which is never held while a callback runs or is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jcore/container/bytes.h"
#include "jtunnel/handles.h"

namespace jme::p2p {

class network;

/// Chosen by the origin of a forwarded message and returned in its answer.
using forward_tag = std::array<uint8_t, 8>;

struct node_create_param {
    std::string p2pid;  ///< this node's peer id; required

    /// A relay listens on `proxy_port` at `local_ip` and passes on the connects of others. Without it both are ignored.
    bool proxy_local = false;
    uint32_t local_ip = 0;  ///< as in `endpoint`; 0 is any
    std::vector<uint16_t> proxy_port;
    /// When given, says why the node could not start, such as "cannot open UDP port 8606: Address already in use", in
    /// words for the person who runs it.
    std::string* failure = nullptr;

    uint32_t wait_time = 0;  ///< the longest wait of one pass in milliseconds; 0 is 10
    /// The longest wait of a pass while the node has no tunnel and nothing due, which any call on the node ends; 0, or
    /// less than `wait_time`, is `wait_time`
    uint32_t idle_wait_time = 0;
    bool send_uniform = false;  ///< pace what is sent to public addresses
    bool own_thread = false;    ///< otherwise the user calls `node_wait` in a loop

    /// The links that peers may have open on this node at once, answered or not; 0 is `default_max_peer_links`.
    /// Each may cost its user a channel, so further requests are refused.
    uint32_t max_peer_links = 0;

    /// The partly joined messages of all tunnels together may hold this many bytes; 0 is
    /// `default_max_partial_bytes`. Beyond it the tunnel with the largest unfinished message is ended.
    uint64_t max_partial_bytes = 0;

    /// Told of every new tunnel. Without it each tunnel gets a link manager.
    std::function<void(const tunnel_ptr& tunnel)> on_tunnel_create;

    /// A peer opens a link. Answer with `link_accept` or `link_destroy`, now or later.
    std::function<void(const link_ptr& link, byte_span request)> on_link_request;

    /// See `utp_link_forward`; jutp only. An empty result means delivered.
    std::function<void(std::string_view from, byte_span data)> on_forward;
    std::function<void(const forward_tag& tag, std::string_view from, std::string_view result)> on_forward_ack;

    /// Sockets and clock. Null gives the system's.
    std::shared_ptr<p2p::network> network;
};

/// Far more than a relay has viewers, and little memory.
inline constexpr uint32_t default_max_peer_links = 4096;

/// Room for a few dozen peers to be halfway through a long message each.
inline constexpr uint64_t default_max_partial_bytes = 64ULL << 20;

/// One pass: waits for datagrams, then handles them and the timers that are due. One thread at a time drives a node.
/// 0, or 1 without a pass when the node has ended.
int node_wait(node_cb& node);

/// Ends the node and its tunnels and links, without notices, and closes its sockets: at once, or at the end of the pass
/// that is running. Joins the node's own thread. Dropping the last handle does the same. 0, or -1 when it has ended
/// already.
int node_destroy(node_cb& node);

bool node_is_active(const node_cb& node);

/// Ends the wait of the pass that is running, or else of the next one. Any thread, without the lock.
void node_wake(const node_cb& node);

}  // namespace jme::p2p

// All that differs between the two transports. Each has one `protocol`, which lives as long as the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "jtunnel/estimator.h"
#include "jtunnel/frame.h"
#include "jtunnel/log.h"
#include "jtunnel/node.h"
#include "jtunnel/sequence.h"
#include "jtunnel/tunnel.h"

namespace jme::p2p {

struct protocol {
    std::mutex& lock;  ///< guards every node, tunnel and link of the transport
    log_target log;
    log_target link_log;
    const char* nat_test_variable;

    // Datagrams.
    int plain_version;
    int scrambled_version;
    const keystream& scramble_key;
    std::optional<uint16_t> plain_check_word;  ///< stands in plain datagrams in place of the checksum
    sequence_space numbers;                    ///< of datagrams and of fragments
    uint32_t ahead_span;                       ///< a datagram numbered this far past the latest is an old one

    // Connecting.
    uint32_t instance_mask;      ///< the bits of the tick that make a tunnel's instance
    bool scrambles_on_request;   ///< as the peer's connect asks; otherwise as the tunnel was opened
    bool dials_from_fixed_port;  ///< a relay's own tunnels may leave by a socket that it listens on

    // Delivery.
    size_t max_payload;
    size_t payload_alignment;
    uint32_t window;            ///< fragments; at most 64, and a divisor of `numbers.size`
    uint32_t resend_hint_span;  ///< an ack speaks for this many datagrams, back from the latest that it has seen
    bool reports_arrivals;      ///< acks carry arrival ticks

    /// An ack block may keep part of itself in the header's flags.
    void (*write_ack)(const ack_block& block, frame_header& header, span_writer& out);
    std::optional<ack_block> (*read_ack)(const frame_header& header, byte_span bytes);

    std::unique_ptr<estimator> (*create_estimator)(estimator_host& host, const bandwidth_trace& trace);

    // Links.
    bool logs_rejections;
    bool forwards;
};

/// What `p2pex_create` and `utp_create` have in common.
node_ptr node_create(const protocol& rules, const node_create_param& param);

}  // namespace jme::p2p

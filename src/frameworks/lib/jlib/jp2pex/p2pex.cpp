// jp2pex's constants and its form of the ack block.
#include "jp2pex/p2pex.h"

#include "jp2pex/p2pex_bw.h"
#include "jtunnel/protocol.h"

namespace jme {
namespace {

using namespace p2p;

constinit log_module node_log("lib.jlib.jp2pex.p2pex");
constinit log_module link_log("lib.jlib.jp2pex.p2pex_link");
constexpr log_target tunnel_log{node_log, "p2pex"};

/// The header's flags hold the length of the urgent bitmap; the normal one runs to the end of the datagram.
constexpr uint8_t urgent_bitmap_mask = 0x3f;

void write_ack(const ack_block& block, frame_header& header, span_writer& out) {
    header.flags |= static_cast<uint8_t>(block.urgent.bitmap_size());
    block.write_bases(out);
    block.urgent.write_bitmap(out);
    block.normal.write_bitmap(out);
}

std::optional<ack_block> read_ack(const frame_header& header, byte_span bytes) {
    byte_reader in(bytes);
    ack_block block;
    block.read_bases(in);
    block.urgent.read_bitmap(in.take(header.flags & urgent_bitmap_mask));
    block.normal.read_bitmap(in.rest());
    if (in.ok()) return block;
    P2P_WARN(tunnel_log, "@_tunnel__on_msg_ack", "invalid len:%zu", bytes.size());
    return std::nullopt;
}

std::unique_ptr<estimator> create_estimator(estimator_host& host, const bandwidth_trace& /*trace*/) {
    return std::make_unique<p2pex_bw>(host);
}

std::mutex module_lock;
constexpr keystream scramble_key = make_keystream(0x70327078);

constexpr protocol p2pex_protocol{
    .lock = module_lock,
    .log = tunnel_log,
    .link_log = {link_log, "p2pex"},
    .nat_test_variable = "nat_test",

    .plain_version = 1,
    .scrambled_version = 4,
    .scramble_key = scramble_key,
    .plain_check_word = 0x6a70,
    .numbers = {10'000},
    .ahead_span = 5000,

    .instance_mask = UINT32_MAX,
    .scrambles_on_request = true,
    .dials_from_fixed_port = false,

    .max_payload = 1270,
    .payload_alignment = 1,
    .window = 50,
    .resend_hint_span = 3333,
    .reports_arrivals = false,
    .write_ack = write_ack,
    .read_ack = read_ack,
    .create_estimator = create_estimator,

    .logs_rejections = true,
    .forwards = false,
};

}  // namespace

p2p::node_ptr p2pex_create(const p2pex_create_param& param) {
    return node_create(p2pex_protocol, param);
}

}  // namespace jme

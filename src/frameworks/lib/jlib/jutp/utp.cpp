// jutp's constants and its form of the ack block.
#include "jutp/utp.h"

#include "jtunnel/link_manage.h"
#include "jtunnel/protocol.h"
#include "jutp/utp_bw.h"

namespace jme {
namespace {

using namespace p2p;

constinit log_module node_log("lib.jlib.jutp.utp");
constinit log_module link_log("lib.jlib.jutp.utp_link");
constexpr log_target tunnel_log{node_log, "utp"};

constexpr size_t word_size = 4;
constexpr size_t ack_head_size = 8;

/// Behind a full fragment there is no room for every tick; then the newest go.
void write_ack(const ack_block& block, frame_header& /*header*/, span_writer& out) {
    const size_t urgent_size = block.urgent.bitmap_size();
    const size_t normal_size = block.normal.bitmap_size();
    const size_t gap = padding(urgent_size + normal_size, word_size);
    const size_t room = out.remaining() - ack_head_size - urgent_size - normal_size - gap;
    const auto ticks =
        std::span(block.ticks).first(block.tick_counts).last(std::min(block.tick_counts, room / word_size));

    block.write_bases(out);
    for (const size_t count : {urgent_size, normal_size, ticks.size(), size_t{0}}) out.u8(static_cast<uint8_t>(count));
    block.urgent.write_bitmap(out);
    block.normal.write_bitmap(out);
    out.zeros(gap);
    for (const uint32_t tick : ticks) out.le32(tick);
}

std::optional<ack_block> read_ack(const frame_header& /*header*/, byte_span bytes) {
    byte_reader in(bytes);
    ack_block block;
    block.read_bases(in);
    const size_t urgent_size = in.u8();
    const size_t normal_size = in.u8();
    block.tick_counts = in.u8();
    in.skip(1);
    if (block.tick_counts > max_arrival_ticks) {
        P2P_ERR(tunnel_log, "@_tunnel__on_msg_ack", "msg_ack->tick_counts:%zu", block.tick_counts);
        return std::nullopt;
    }
    block.urgent.read_bitmap(in.take(urgent_size));
    block.normal.read_bitmap(in.take(normal_size));
    in.skip(padding(urgent_size + normal_size, word_size));
    for (uint32_t& tick : std::span(block.ticks).first(block.tick_counts)) tick = in.le32();
    if (in.ok()) return block;
    P2P_WARN(tunnel_log, "@_tunnel__on_msg_ack", "invalid len:%zu", bytes.size());
    return std::nullopt;
}

std::unique_ptr<estimator> create_estimator(estimator_host& host, const bandwidth_trace& trace) {
    return std::make_unique<utp_bw>(host, tunnel_log, trace);
}

std::mutex module_lock;
constexpr keystream scramble_key = make_keystream(0x6a757470);

constexpr protocol utp_protocol{
    .lock = module_lock,
    .log = tunnel_log,
    .link_log = {link_log, "utp"},
    .nat_test_variable = "utp_nat_test",

    .plain_version = 2,
    .scrambled_version = 3,
    .scramble_key = scramble_key,
    .plain_check_word = std::nullopt,
    .numbers = utp_numbers,
    .ahead_span = 0x1000,

    .instance_mask = short_tick_mask,
    .scrambles_on_request = false,
    .dials_from_fixed_port = true,

    .max_payload = 1244,
    .payload_alignment = word_size,
    .window = 64,
    .resend_hint_span = utp_numbers.size - 0x1000 + 1,  // all that is not ahead
    .reports_arrivals = true,
    .write_ack = write_ack,
    .read_ack = read_ack,
    .create_estimator = create_estimator,

    .logs_rejections = false,
    .forwards = true,
};

}  // namespace

p2p::node_ptr utp_create(const utp_create_param& param) {
    return node_create(utp_protocol, param);
}

int utp_link_forward(const utp_link_forward_param& param) {
    if (!param.manage || param.to_p2pid.empty()) {
        P2P_ERR(utp_protocol.link_log, "@_link_forward", "fail for invalid param");
        return -1;
    }
    link_manage_cb& manage = *param.manage;
    const node_call call(manage.node());
    if (!check_valid(manage, "@_link_forward")) return -1;
    const bool sent = manage.send_forward({.from_p2pid = manage.node().p2pid(),
                                           .to_p2pid = param.to_p2pid,
                                           .flag_ack = param.flag_ack,
                                           .tag = param.tag,
                                           .data = param.data});
    if (!sent) P2P_ERR(manage, "@_link_forward", "fail when @_link__send_msg_forward");
    return sent ? 0 : -1;
}

}  // namespace jme

// Forwarding: single messages to any peer, passed from tunnel to tunnel by relays that keep nothing about them.
#include <algorithm>

#include "jtunnel/link_manage.h"

namespace jme::p2p {
namespace {

// The results, spelt as they travel.
constexpr std::string_view delivered;
constexpr std::string_view no_reader = "to.no_reader";
constexpr std::string_view offline = "to.offline";
constexpr std::string_view forward_failed = "proxy.forward_fail";
constexpr std::string_view not_a_relay = "proxy.disabel_proxy";

uint32_t length_of(size_t size) {
    return static_cast<uint32_t>(size);
}

}  // namespace

bool link_manage_cb::send_forward(const forward_msg& message) {
    byte_vector bytes = begin_link_msg(message.type);
    byte_writer out(bytes);
    out.le32(length_of(message.from_p2pid.size())).le32(length_of(message.to_p2pid.size()));
    if (message.type == link_msg_forward) out.le32(message.flag_ack);
    out.put(message.tag).le32(length_of(message.data.size()));
    out.text(message.from_p2pid).text(message.to_p2pid).put(message.data);
    return tunnel_->send_user_data({.header = bytes}, {}, true);
}

bool link_manage_cb::on_forward_control(link_msg_type type, byte_reader& in) {
    forward_msg message{.type = type};
    const uint32_t from_length = in.le32();
    const uint32_t to_length = in.le32();
    if (type == link_msg_forward) message.flag_ack = in.le32() != 0;
    std::ranges::copy(in.take(message.tag.size()), message.tag.begin());
    const uint32_t data_length = in.le32();
    message.from_p2pid = in.take_text(from_length);
    message.to_p2pid = in.take_text(to_length);
    message.data = in.take(data_length);
    if (!in.ok()) return false;

    if (type == link_msg_forward) {
        on_msg_forward(message);
    } else {
        on_msg_forward_ack(message);
    }
    return true;
}

void link_manage_cb::on_msg_forward(const forward_msg& message) {
    const node_create_param& self = node().settings();
    if (message.to_p2pid == self.p2pid) {
        if (message.flag_ack) answer(message, self.on_forward ? delivered : no_reader);
        if (self.on_forward) node().call_user([&] { self.on_forward(message.from_p2pid, message.data); });
    } else if (!self.proxy_local) {
        answer(message, not_a_relay);
        P2P_WARN(*this, "@_link__on_msg_forward", "to_p2pid is not me and me does not enable proxy, ingore");
    } else if (const link_manage_ptr onward = of(node().find_tunnel(message.to_p2pid)); !onward) {
        answer(message, offline);
    } else if (!onward->send_forward(message)) {
        answer(message, forward_failed);
        P2P_ERR(*this, "@_link__on_msg_forward", "fail when @_link__send_msg_forward");
    }
}

void link_manage_cb::answer(const forward_msg& message, std::string_view result) {
    const bool sent = send_forward({.type = link_msg_forward_ack,
                                    .from_p2pid = message.to_p2pid,
                                    .to_p2pid = message.from_p2pid,
                                    .tag = message.tag,
                                    .data = bytes_of(result)});
    if (!sent) P2P_ERR(*this, "@_link__on_msg_forward", "fail when @_link__send_msg_forward_ack()");
}

void link_manage_cb::on_msg_forward_ack(const forward_msg& message) {
    const node_create_param& self = node().settings();
    if (message.to_p2pid == self.p2pid) {
        if (!self.on_forward_ack) return;
        node().call_user([&] { self.on_forward_ack(message.tag, message.from_p2pid, text_of(message.data)); });
    } else if (!self.proxy_local) {
        P2P_WARN(*this, "@_link__on_msg_forward_ack", "to_p2pid is not me and me does not enable proxy, ingore");
    } else if (const link_manage_ptr onward = of(node().find_tunnel(message.to_p2pid)); !onward) {
        P2P_ERR(*this, "@_link__on_msg_forward_ack", "fail when @_tunnel__get");
    } else if (!onward->send_forward(message)) {
        P2P_ERR(*this, "@_link__on_msg_forward_ack", "fail when @_link__send_msg_forward_ack");
    }
}

}  // namespace jme::p2p

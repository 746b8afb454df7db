// One link: its handshake, its messages, its notices, and the public operations on it.
#include <algorithm>

#include "jcore/text/string_ex.h"
#include "jtunnel/link_cb.h"
#include "jtunnel/link_manage.h"

namespace jme::p2p {
namespace {

uint32_t released_value(ending how) {
    switch (how) {
        case ending::unanswered: return link_released_unanswered;
        case ending::narrow_path: return link_released_narrow_path;
        default: return 0;
    }
}

std::lock_guard<std::mutex> lock_of(const link_cb& link) {
    return std::lock_guard(link.node().rules().lock);
}

}  // namespace

byte_vector begin_link_msg(link_msg_type type) {
    byte_vector message;
    byte_writer(message).le32(0).le32(type);
    return message;
}

link_cb::link_cb(link_manage_ptr manage, uint32_t id, link_state state, byte_span request)
    : manage_(std::move(manage)), id_(id), state_(state), request_(to_vector(request)) {}

tunnel_cb& link_cb::tunnel() const {
    return manage_->tunnel();
}

void link_cb::adjust_param(const link_settings& settings) {
    if (settings.max_kbps < settings.min_kbps) {
        P2P_WARN(*this, "@_link__adjust_param", "max_kbps:%u < min_kbps:%u", settings.max_kbps, settings.min_kbps);
    }
    flow_ = link_flow(settings);
    urgent_ = settings.urgent;
    let_go_of_user();
    callbacks_ = std::make_shared<const link_callbacks>(link_callbacks{settings.on_data, settings.on_notify});
    user_data_ = settings.user_data;
}

bool link_cb::send_control(const byte_vector& message) {
    return tunnel().send_user_data({.header = message}, {}, urgent_);
}

void link_cb::invite(uint32_t id) {
    id_ = id;
    state_ = link_inviting;
    const byte_vector request = std::exchange(request_, {});
    byte_vector message = begin_link_msg(link_msg_connect);
    byte_writer(message).le32(id_).le32(static_cast<uint32_t>(request.size())).put(request);
    if (!send_control(message)) P2P_ERR(*this, "@_link_create", "fail when @_link__send_msg_connect");
}

int link_accept(link_cb& link, const link_settings& settings) {
    const node_call call(link.node());
    if (!check_valid(link, "@_link_accept")) return -1;
    if (link.state_ != link_invited) {
        P2P_ERR(link, "@_link__accept", "invalid state %d", link.state_);
        return -1;
    }
    link.adjust_param(settings);
    byte_vector message = begin_link_msg(link_msg_connect_ack);
    byte_writer(message).le32(link.peer_id()).le32(link.id_);
    if (!link.send_control(message)) {
        P2P_ERR(link, "@_link__accept", "fail when @_link__send_msg_connect_ack");
        return -1;
    }
    link.state_ = link_connected;
    link.manage_->modify_bandwidth();
    return 0;
}

void link_cb::on_msg_connect_ack() {
    if (state_ != link_inviting) {
        P2P_ERR(*this, "@_link__on_msg_connect_ack", "link_cb->state = %d", state_);
        return;
    }
    state_ = link_connected;
    for (const byte_vector& message : std::exchange(pending_, {})) {
        if (!send_msg_data(message, {})) {
            P2P_ERR(*this, "@_link__on_msg_connect_ack", "fail when @_link__send_msg_data");
        }
    }
    notify({link_notify_connected});
}

int link_send(link_cb& link, byte_span buf1, byte_span buf2) {
    const node_call call(link.node());
    if (!check_valid(link, "@_link_send")) return -1;
    const size_t length = buf1.size() + buf2.size();
    if (link.state_ == link_invited) {
        P2P_ERR(link, "@_link__send_msg_data", "link have not been accept");
        return -1;
    }
    if (length > max_message_size - sizeof link.id_) {
        P2P_ERR(link, "@_link__send_msg_data", "message of %zu bytes is too long", length);
        return -1;
    }
    const bool taken = link.state_ == link_connected ? link.send_msg_data(buf1, buf2) : link.hold(buf1, buf2);
    return taken ? static_cast<int>(length) : -1;
}

bool link_cb::hold(byte_span buf1, byte_span buf2) {
    if (pending_bytes_ >= max_message_size) {
        P2P_ERR(*this, "@_link__send_msg_data", "Too many packet pending, reject( size_in_queue:%zu )", pending_bytes_);
        return false;
    }
    pending_.push_back(message_pieces{.buf1 = buf1, .buf2 = buf2}.joined());
    pending_bytes_ += sizeof(byte_vector) + pending_.back().size();
    return true;
}

bool link_cb::send_msg_data(byte_span buf1, byte_span buf2) {
    const size_t length = buf1.size() + buf2.size();
    ++counters_.sent_messages;
    counters_.sent_bytes += length;
    if (flow_.check_reject()) {
        reject();
        return false;
    }
    std::array<uint8_t, sizeof id_> header{};
    span_writer(header).le32(peer_id());

    // Counted first, because a node's tunnel to itself reports the message as sent at once.
    flow_.enqueue_counts(length, node().tick());
    if (!tunnel().send_user_data({header, buf1, buf2}, weak_from_this(), urgent_)) {
        flow_.dequeue_counts(length, node().tick());
        P2P_ERR(*this, "@_link__send_msg_data", "fail when @_tunnel__send_user_data");
        return false;
    }
    if (flow_.check_overload()) notify_flow({link_notify_overload});
    return true;
}

void link_cb::reject() {
    ++counters_.rejected_messages;
    if (node().rules().logs_rejections) {
        P2P_ERR(*this, "@_link__send_msg_data",
                "Too many packet unack, reject( size_in_queue:%zu, overload_size_max:%u, notify_bandwidth(%u) )",
                static_cast<size_t>(flow_.queued_bytes()), flow_.watermarks().reject, share_kbps_);
    }
    if (!callbacks_->on_notify) return;
    // Even a local network has its limit, so from now on the shares follow the estimate.
    tunnel().disable_unlimited_bandwidth();
    notify_flow({link_notify_rejected});
}

void link_cb::on_sent(size_t length) {
    flow_.dequeue_counts(length, node().tick());
    if (flow_.check_overload_end()) notify_flow({link_notify_overload_remove});
}

void link_cb::set_share(uint32_t kbps) {
    if (std::exchange(share_kbps_, kbps) != kbps) notify_flow({link_notify_bandwidth, kbps});
}

void link_cb::on_msg_data(byte_span message) {
    ++counters_.received_messages;
    counters_.received_bytes += message.size();
    auto callbacks = callbacks_;
    if (!callbacks || !callbacks->on_data) return;
    const link_ptr self = shared_from_this();
    node().call_user([&] { std::exchange(callbacks, nullptr)->on_data(self, message); });
}

int link_destroy(link_cb& link) {
    const node_call call(link.node());
    // Also when the peer was quicker: a notice of that which is still on its way must not come.
    link.silenced_ = true;
    if (!check_valid(link, "@_link_destroy")) return -1;
    link.inactive(ending::silent);
    return 0;
}

void link_cb::inactive(ending how) {
    if (!std::exchange(active_, false)) return;
    const link_ptr self = shared_from_this();
    if (state_ != link_wait_tunnel) {
        byte_vector message = begin_link_msg(link_msg_release);
        byte_writer(message).le32(peer_id());
        send_control(message);
    }
    pending_.clear();
    node().defer([this, self, how] {
        if (how != ending::silent && !silenced_) {
            call_on_notify({link_notify_released, released_value(how)});
        }
        let_go_of_user();
    });
    manage_->remove(*this);
}

void link_cb::let_go_of_user() {
    if (callbacks_) node().discard(std::exchange(callbacks_, nullptr));
    if (user_data_.has_value()) node().discard(std::exchange(user_data_, {}));
}

void link_cb::notify(const link_notify& notice) {
    node().defer([this, self = shared_from_this(), notice] {
        if (active_) call_on_notify(notice);
    });
}

/// These arise on the sender's thread and on the node's. If an overload's end could overtake its start, the user would
/// stay paused for good; so whichever thread is giving one also gives those that follow it.
void link_cb::notify_flow(const link_notify& notice) {
    flow_notices_.push_back(notice);
    if (flow_notices_.size() > 1) return;
    node().defer([this, self = shared_from_this()] {
        for (; !flow_notices_.empty(); flow_notices_.pop_front()) {
            if (active_) call_on_notify(flow_notices_.front());
        }
    });
}

void link_cb::call_on_notify(const link_notify& notice) {
    auto callbacks = callbacks_;
    if (!callbacks || !callbacks->on_notify) return;
    const link_ptr self = shared_from_this();
    node().call_user([&] { std::exchange(callbacks, nullptr)->on_notify(self, notice); });
}

std::string link_cb::describe() const {
    return format("link_cb[%s]{%s<-->%s[0x%x]}", active_ ? "lnka" : "lnki", printable(node().p2pid()).c_str(),
                  printable(tunnel().remote_p2pid()).c_str(), id_);
}

int link_get_status(link_cb& link, std::span<char> buffer, size_t& length) {
    const auto lock = lock_of(link);
    if (!check_valid(link, "@_link_get_status")) return -1;
    std::string text = link.tunnel().status();
    if (text.size() >= buffer.size()) text.clear();
    if (!buffer.empty()) std::copy_n(text.c_str(), text.size() + 1, buffer.begin());
    length = text.size();
    return 0;
}

bool link_is_active(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.active();
}

bool link_is_connected(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.active() && link.state() == link_connected;
}

link_state link_get_state(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.state();
}

uint32_t link_id(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.id();
}

uint32_t link_peer_link_id(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.peer_id();
}

link_manage_ptr link_manage(const link_cb& link) {
    return link.manage();
}

std::string link_remote_p2pid(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.tunnel().remote_p2pid();
}

endpoint link_remote_addr(const link_cb& link) {
    return link.tunnel().remote_addr();
}

std::any link_user_data(const link_cb& link) {
    const auto lock = lock_of(link);
    return link.user_data_;
}

void link_set_user_data(link_cb& link, std::any user_data) {
    const auto lock = lock_of(link);
    if (link.active_ || !user_data.has_value()) link.user_data_.swap(user_data);
}

link_counters link_get_counters(const link_cb& link) {
    const auto lock = lock_of(link);
    link_counters counters = link.counters_;
    counters.queued_bytes = link.flow_.queued_bytes();
    return counters;
}

}  // namespace jme::p2p

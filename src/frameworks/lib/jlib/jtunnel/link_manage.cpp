#include "jtunnel/link_manage.h"

#include <algorithm>

#include "jcore/text/string_ex.h"

namespace jme::p2p {
namespace {

/// A peer can ask for links without end, and each waits until the user answers it.
constexpr size_t max_links = 16384;

/// Peer ids are ordered by length first.
bool is_greater(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

link_ptr open_link_on(const link_manage_ptr& manage, const link_create_param& param) {
    const node_call call(manage->node());
    return check_valid(*manage, "@_link_create") ? manage->open_link(param.settings, param.data) : nullptr;
}

tunnel_ptr find_or_dial(node_cb& node, tunnel_request& request) {
    if (tunnel_ptr existing = request.find()) return existing;
    tunnel_ptr tunnel = request.create();
    if (!tunnel) {
        P2P_ERR(node.rules().link_log, "@_link__create", "fail when @_tunnel__create");
    } else if (!tunnel->connect()) {
        P2P_ERR(node.rules().link_log, "@_link__create", "fail when @_tunnel__connect");
        std::exchange(tunnel, nullptr)->inactive(ending::silent);
    }
    return tunnel;
}

}  // namespace

link_ptr link_create(const link_create_param& param) {
    if (param.manage) return open_link_on(param.manage, param);
    if (!param.cb) return nullptr;

    node_cb& node = *param.cb;
    const tunnel_create_param way{.cb = param.cb,
                                  .remote_p2pid = param.remote_p2pid,
                                  .remote_addr = param.remote_addr,
                                  .remote_port = param.remote_port,
                                  .proxy_addr = param.proxy_addr,
                                  .proxy_port = param.proxy_port,
                                  .flag_confusion = param.flag_confusion,
                                  .trace = param.trace};
    tunnel_request request(way);
    const node_call call(node);
    const tunnel_ptr tunnel = check_valid(node, "@_link_create") ? find_or_dial(node, request) : nullptr;
    if (!tunnel) return nullptr;
    const link_manage_ptr manage = link_manage_cb::of(tunnel);
    if (!manage) {
        P2P_ERR(node.rules().link_log, "@_link__create", "link_manage_cb is invalid.");
        return nullptr;
    }
    return manage->open_link(param.settings, param.data);
}

link_ptr link_get(const link_get_param& param) {
    if (!param.manage && !param.cb) return nullptr;
    const node_cb& node = param.manage ? param.manage->node() : *param.cb;
    const std::lock_guard lock(node.rules().lock);
    if (!check_valid(node, "@_link_get")) return nullptr;

    const link_manage_ptr manage =
        param.manage ? param.manage : link_manage_cb::of(node.find_tunnel(param.remote_p2pid));
    if (!manage) {
        P2P_ERR(node.rules().link_log, "@_link__get", "fail when @_tunnel__get");
        return nullptr;
    }
    if (!check_valid(*manage, "@_link_get")) return nullptr;
    link_ptr link = manage->find(param.link_id);
    if (!link) P2P_WARN(*manage, "@_link__get", "failed when hmap_get(0x%x).", param.link_id);
    return link;
}

int link_manage_on_tunnel_create(const tunnel_ptr& tunnel) {
    const node_call call(tunnel->node());
    if (!check_valid(*tunnel, "@_link_manage_on_tunnel_create")) return -1;
    if (tunnel->has_user()) {
        P2P_ERR(*tunnel, "@_link_manage__create", "tunnel_cb have been used by other user");
        return -1;
    }
    link_manage_cb::create(tunnel);
    return 0;
}

void link_manage_cb::create(const tunnel_ptr& tunnel) {
    tunnel->set_user(std::make_shared<link_manage_cb>(tunnel));
}

link_manage_ptr link_manage_cb::of(const tunnel_ptr& tunnel) {
    return tunnel ? std::dynamic_pointer_cast<link_manage_cb>(tunnel->user()) : nullptr;
}

link_ptr link_manage_cb::find(uint32_t link_id) const {
    const auto found = links_.find(link_id);
    return found == links_.end() ? nullptr : found->second;
}

link_ptr link_manage_cb::add_link(uint32_t id, link_state state, byte_span request) {
    node().claim(*tunnel_);
    return links_.emplace(id, std::make_shared<link_cb>(shared_from_this(), id, state, request)).first->second;
}

/// The peer's id may be unknown until the tunnel is connected.
uint32_t link_manage_cb::own_id_bits() const {
    const bool greater = tunnel_->connected() && is_greater(node().p2pid(), tunnel_->remote_p2pid());
    return greater ? inviter_bit | greater_end_bit : inviter_bit;
}

link_ptr link_manage_cb::open_link(const link_settings& settings, byte_span request) {
    link_ptr link = add_link(own_id_bits() | ++links_opened_, link_wait_tunnel, request);
    link->adjust_param(settings);
    if (tunnel_->connected()) {
        modify_bandwidth();
        link->invite(link->id());
    }
    return link;
}

void link_manage_cb::on_tunnel_connected() {
    std::map<uint32_t, link_ptr> renumbered;
    for (const auto& [id, link] : links_) renumbered.emplace(id | own_id_bits(), link);
    links_ = std::move(renumbered);
    for (const auto& [id, link] : links_) link->invite(id);
}

void link_manage_cb::remove(const link_cb& link) {
    if (links_.erase(link.id()) != 0 && opened_by_peer(link.id())) node().release_peer_link();
    if (!active()) return;
    modify_bandwidth();
    if (!links_.empty()) return;
    // Until then a new link can still save the tunnel.
    node().at_end_of_pass([self = shared_from_this()] {
        if (self->links_.empty()) self->tunnel_->inactive(ending::notified);
    });
}

rate_totals link_manage_cb::totals() const {
    rate_totals sums;
    for (const auto& [id, link] : links_) link->flow().add_to(sums);
    return sums;
}

uint32_t link_manage_cb::committed_kbps() const {
    const rate_totals sums = totals();
    return static_cast<uint32_t>(std::min<int64_t>(sums.min_kbps + sums.measured_kbps, UINT32_MAX));
}

void link_manage_cb::modify_bandwidth() {
    if (!tunnel_kbps_) return;
    const rate_totals sums = totals();
    for (const auto& [id, link] : links_) {
        const auto share = link->flow().share_of(*tunnel_kbps_, unlimited_, sums);
        if (!share) continue;
        P2P_TRACE(*this, "@_link_manage__modify_bandwidth",
                  "on_notify( %u ), link_id( 0x%x ), bw_valid( %u ), bw_auto_detect( %d )", *share, id, *tunnel_kbps_,
                  static_cast<int>(sums.measured_kbps));
        link->set_share(*share);
    }
}

void link_manage_cb::on_tunnel_notify(const tunnel_notify& notice) {
    switch (notice.type) {
        case tunnel_notify_type::connected: on_tunnel_connected(); break;
        case tunnel_notify_type::sent:
            if (const auto link = std::static_pointer_cast<link_cb>(notice.ref.lock()); link && link->active()) {
                link->on_sent(notice.length);
            }
            break;
        case tunnel_notify_type::inactive: {
            const ending how = notice.silent        ? ending::silent
                               : notice.unanswered  ? ending::unanswered
                               : notice.narrow_path ? ending::narrow_path
                                                    : ending::notified;
            while (!links_.empty()) links_.begin()->second->inactive(how);
            break;
        }
        case tunnel_notify_type::bandwidth:
            tunnel_kbps_ = notice.kbps;
            unlimited_ = notice.unlimited;
            modify_bandwidth();
            break;
    }
}

void link_manage_cb::on_tunnel_data(byte_span message) {
    byte_reader in(message);
    const uint32_t link_id = in.le32();
    if (link_id == 0) {
        const uint32_t type = in.le32();
        if (!in.ok() || !on_control(type, in)) {
            P2P_ERR(*this, "@_link_manage__on_tunnel_data", "invalid len:%zu of msg type:%u", message.size(), type);
        }
    } else if (const link_ptr link = find(link_id)) {
        link->on_msg_data(in.rest());
    } else {
        P2P_WARN(*this, "@_link_manage__on_tunnel_data", "link_cb does not existed");
    }
}

bool link_manage_cb::on_control(uint32_t type, byte_reader& in) {
    switch (type) {
        case link_msg_connect: {
            const uint32_t inviter_link_id = in.le32();
            const byte_span request = in.take(in.le32());
            if (in.ok()) on_msg_connect(inviter_link_id, request);
            return in.ok();
        }
        case link_msg_connect_ack: {
            const link_ptr link = find(in.le32());
            in.skip(sizeof(uint32_t));  // the acceptor's id, which follows from ours
            if (!in.ok()) return false;
            if (link) {
                link->on_msg_connect_ack();
            } else {
                P2P_WARN(*this, "@_link__on_msg_connect_ack", "link_cb does not existed");
            }
            return true;
        }
        case link_msg_release:
            if (const link_ptr link = find(in.le32())) link->inactive(ending::notified);
            return in.ok();
        case link_msg_forward:
        case link_msg_forward_ack:
            return !node().rules().forwards || on_forward_control(static_cast<link_msg_type>(type), in);
        default: return true;
    }
}

void link_manage_cb::on_msg_connect(uint32_t inviter_link_id, byte_span request) {
    const bool from_greater = is_greater(tunnel_->remote_p2pid(), node().p2pid());
    const uint32_t expected_bits = from_greater ? inviter_bit | greater_end_bit : inviter_bit;
    const uint32_t id = inviter_link_id & ~inviter_bit;
    if ((inviter_link_id & (inviter_bit | greater_end_bit)) != expected_bits || id == 0) {
        P2P_ERR(*this, "@_link__on_msg_connect", "invalid link_id 0x%x", inviter_link_id);
    } else if (links_.contains(id)) {
        P2P_ERR(*this, "@_link__on_msg_connect", "link_cb have been existed");
    } else if (links_.size() >= max_links || !node().admit_peer_link()) {
        P2P_ERR(*this, "@_link__on_msg_connect", "fail when @_link__create: too many links");
        refuse(inviter_link_id);
    } else {
        const link_ptr link = add_link(id, link_invited, {});
        if (const auto& on_link_request = node().settings().on_link_request) {
            node().call_user([&] { on_link_request(link, request); });
        }
    }
}

/// Ends a link that the peer asks for, before it has cost us anything.
void link_manage_cb::refuse(uint32_t inviter_link_id) {
    byte_vector message = begin_link_msg(link_msg_release);
    byte_writer(message).le32(inviter_link_id);
    tunnel_->send_user_data({.header = message}, {}, true);
}

/// A peer's links have neither of our inviter's bits.
bool link_manage_cb::opened_by_peer(uint32_t link_id) {
    return (link_id & inviter_bit) == 0;
}

std::string link_manage_cb::describe() const {
    return format("link_manage_cb[%s]{%s<-->%s}", active() ? "lkma" : "lkmi", printable(node().p2pid()).c_str(),
                  printable(tunnel_->remote_p2pid()).c_str());
}

}  // namespace jme::p2p

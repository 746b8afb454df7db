// The link manager: the user of one tunnel. It owns the tunnel's links, hands each its messages and shares the
// bandwidth among them. Everything runs under the transport's lock; see node_cb.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "jtunnel/link_cb.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {

/// A message for any peer, or the answer to one.
struct forward_msg {
    link_msg_type type = link_msg_forward;
    std::string_view from_p2pid;
    std::string_view to_p2pid;
    bool flag_ack = false;
    forward_tag tag{};
    byte_span data;  ///< in an answer, the result text
};

class link_manage_cb final : public std::enable_shared_from_this<link_manage_cb>, public tunnel_user {
public:
    /// Makes a manager the user of a tunnel that has none.
    static void create(const tunnel_ptr& tunnel);

    /// The manager of a tunnel, or null.
    static link_manage_ptr of(const tunnel_ptr& tunnel);

    explicit link_manage_cb(tunnel_ptr tunnel) : tunnel_(std::move(tunnel)) {}

    tunnel_cb& tunnel() const { return *tunnel_; }
    node_cb& node() const { return tunnel_->node(); }
    bool active() const { return tunnel_->active(); }

    link_ptr open_link(const link_settings& settings, byte_span request);
    link_ptr find(uint32_t link_id) const;

    /// For a link that has ended.
    void remove(const link_cb& link);

    /// Gives every link its share anew.
    void modify_bandwidth();

    bool send_forward(const forward_msg& message);

    const log_target& log() const { return node().rules().link_log; }
    std::string describe() const;

private:
    void on_tunnel_data(byte_span message) override;
    void on_tunnel_notify(const tunnel_notify& notice) override;
    uint32_t committed_kbps() const override;
    bool carries_nothing() const override { return links_.empty(); }

    rate_totals totals() const;
    link_ptr add_link(uint32_t id, link_state state, byte_span request);
    uint32_t own_id_bits() const;
    void on_tunnel_connected();

    /// False for a message that is cut short.
    bool on_control(uint32_t type, byte_reader& in);
    void on_msg_connect(uint32_t inviter_link_id, byte_span request);
    void refuse(uint32_t inviter_link_id);
    static bool opened_by_peer(uint32_t link_id);

    // link_forward.cpp
    bool on_forward_control(link_msg_type type, byte_reader& in);
    void on_msg_forward(const forward_msg& message);
    void on_msg_forward_ack(const forward_msg& message);
    void answer(const forward_msg& message, std::string_view result);

    const tunnel_ptr tunnel_;
    std::map<uint32_t, link_ptr> links_;
    uint32_t links_opened_ = 0;
    std::optional<uint32_t> tunnel_kbps_;
    bool unlimited_ = false;
};

}  // namespace jme::p2p

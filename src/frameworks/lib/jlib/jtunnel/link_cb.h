// The link record. Everything runs under the transport's lock; see node_cb.h.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "jtunnel/link.h"
#include "jtunnel/link_flow.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {

/// Set in the id that the opening end has for a link, and clear in the other end's.
inline constexpr uint32_t inviter_bit = 0x80000000;

/// Set in the ids of links that the end with the greater peer id opens, so that the two never choose the same.
inline constexpr uint32_t greater_end_bit = 0x40000000;

/// A message starts with the receiver's link id, or with 0 and one of these.
enum link_msg_type : uint32_t {
    link_msg_connect = 1,
    link_msg_connect_ack = 2,
    link_msg_release = 3,
    link_msg_forward = 10,
    link_msg_forward_ack = 11,
};

/// The start of a control message, for a `byte_writer` to go on with.
byte_vector begin_link_msg(link_msg_type type);

class link_cb : public std::enable_shared_from_this<link_cb> {
public:
    /// Only the manager makes one.
    link_cb(link_manage_ptr manage, uint32_t id, link_state state, byte_span request);

    const link_manage_ptr& manage() const { return manage_; }
    tunnel_cb& tunnel() const;
    node_cb& node() const { return tunnel().node(); }
    bool active() const { return active_; }
    link_state state() const { return state_; }
    uint32_t id() const { return id_; }
    uint32_t peer_id() const { return id_ ^ inviter_bit; }
    const link_flow& flow() const { return flow_; }

    void adjust_param(const link_settings& settings);

    /// The tunnel is connected: the link takes its final id and asks the peer.
    void invite(uint32_t id);
    void on_msg_connect_ack();

    /// Leaves the lock.
    void on_msg_data(byte_span message);

    /// The peer has acknowledged a message of this length.
    void on_sent(size_t length);
    void set_share(uint32_t kbps);

    void inactive(ending how);

    const log_target& log() const { return node().rules().link_log; }
    std::string describe() const;

    friend int link_accept(link_cb& link, const link_settings& settings);
    friend int link_send(link_cb& link, byte_span buf1, byte_span buf2);
    friend std::any link_user_data(const link_cb& link);
    friend void link_set_user_data(link_cb& link, std::any user_data);
    friend link_counters link_get_counters(const link_cb& link);
    friend int link_destroy(link_cb& link);

private:
    /// Shared, so that a callback that is running outlasts the link's end.
    struct link_callbacks {
        decltype(link_settings::on_data) on_data;
        decltype(link_settings::on_notify) on_notify;
    };

    bool send_control(const byte_vector& message);
    bool hold(byte_span buf1, byte_span buf2);
    bool send_msg_data(byte_span buf1, byte_span buf2);
    void reject();

    void notify(const link_notify& notice);
    void notify_flow(const link_notify& notice);
    void call_on_notify(const link_notify& notice);
    void let_go_of_user();

    const link_manage_ptr manage_;
    uint32_t id_;
    link_state state_;
    bool active_ = true;
    bool urgent_ = false;
    bool silenced_ = false;  ///< its own user has ended it
    std::shared_ptr<const link_callbacks> callbacks_;
    std::any user_data_;

    byte_vector request_;
    std::vector<byte_vector> pending_;  ///< sent before the peer accepted
    size_t pending_bytes_ = 0;

    link_flow flow_;
    uint32_t share_kbps_ = 0;
    std::list<link_notify> flow_notices_;  ///< the first is being given
    link_counters counters_;
};

}  // namespace jme::p2p

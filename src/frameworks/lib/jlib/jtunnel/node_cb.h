// The node record: sockets, timers, the tables of tunnels, and the pass that drives them.
//
// Everything here runs under the transport's lock, and users are called outside it. So that no state is ever seen half
// changed, a notice is not given where it arises: it is deferred until the operation has finished. The lock is left in
// `run_deferred` and `call_user` only; whoever calls them holds what it still needs and checks that it is still active.
//
// Records own their parents (link, manager, tunnel, node), and parents own their children while these are active.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jcore/sys/jthread.h"
#include "jcore/sys/scoped_unlock.h"
#include "jcore/time/timer_ex.h"
#include "jtunnel/network.h"
#include "jtunnel/node.h"
#include "jtunnel/protocol.h"
#include "jtunnel/receive_queue.h"
#include "jtunnel/socket_cb.h"

namespace jme::p2p {

struct tunnel_setup;

class node_cb : public std::enable_shared_from_this<node_cb> {
public:
    node_cb(const protocol& rules, node_create_param param);

    const protocol& rules() const { return rules_; }
    const node_create_param& settings() const { return settings_; }
    const std::string& p2pid() const { return settings_.p2pid; }
    network& net() const { return *settings_.network; }
    bool active() const { return active_; }
    bool nat_test() const { return nat_test_; }

    /// Milliseconds, read once in each pass, and by a call that ends a long wait.
    uint64_t tick() const { return tick_; }
    timer_ex_cb& timers() { return timers_; }

    /// Where every outgoing datagram is built.
    frame_buffer& message_buffer() { return message_buffer_; }

    /// Runs `task`, still under the lock, when the current operation has finished.
    void defer(std::function<void()> task) { deferred_.push_back(std::move(task)); }
    void run_deferred();

    /// Runs `task` when the pass has handled its events.
    void at_end_of_pass(std::function<void()> task) { pass_end_.push_back(std::move(task)); }

    /// Runs `call` outside the lock. What this thread has deferred so far stays its own.
    template <class Call>
    void call_user(const Call& call) {
        auto own = std::exchange(deferred_, {});
        try {
            const scoped_unlock unlocked(rules_.lock);
            call();
        } catch (const std::exception& error) {
            P2P_ERR(*this, "@__schedule", "callback failed with %s", error.what());
        }
        deferred_ = std::move(own);
    }

    /// Lets go of something that a user gave us outside the lock, as its destructor may call back.
    template <class Value>
    void discard(Value value) {
        defer([this, value = std::move(value)]() mutable { call_user([&] { value = Value(); }); });
    }

    /// A new socket on any free port. The node closes it when no tunnel holds it.
    socket_ptr open_socket() { return open_socket({}, false); }

    /// A socket for a tunnel that has none.
    socket_ptr share_socket();

    /// The active tunnel with that id, or else with that address. Either may be empty.
    tunnel_ptr find_tunnel(std::string_view p2pid, endpoint address = {}) const;
    /// The active tunnel whose peer was given by that name.
    tunnel_ptr find_dialled(const std::string& host, uint16_t port) const;
    tunnel_ptr create_tunnel(const tunnel_setup& setup);

    /// For tunnels, which keep the tables up to date.
    void enter_p2pid(tunnel_cb& tunnel);
    void enter_address(tunnel_cb& tunnel, endpoint address);
    void leave_address(tunnel_cb& tunnel, endpoint address);
    void remove_tunnel(tunnel_cb& tunnel);

    /// The tunnel has a use now, so it is never ended to make room for others.
    void claim(tunnel_cb& tunnel);

    /// Counts a link that a peer opens, or refuses it when there are as many as the settings allow.
    bool admit_peer_link();
    void release_peer_link() { --peer_links_; }

    /// What the tunnels' partly joined messages may hold together.
    byte_budget& partial_messages() { return partial_messages_; }

    /// Has the tunnel transmit again after the next wait.
    void park(tunnel_ptr tunnel) { parked_.push_back(std::move(tunnel)); }

    const log_target& log() const { return rules_.log; }
    std::string describe() const;

    /// A call that comes while the pass waits long may add what is due soon, timed from a tick that is old by then.
    void end_idle_wait();

    friend node_ptr node_create(const protocol& rules, const node_create_param& param);
    friend int node_wait(node_cb& node);
    friend int node_destroy(node_cb& node);

private:
    socket_ptr open_socket(endpoint local, bool fixed);
    /// `failure` as in `node_create_param`.
    bool start(std::string* failure);
    bool end();

    void schedule();
    bool nothing_due() const;
    void run_timers();
    void handle_event(const netx_event& event);
    void resume_parked();
    void finish_pass();

    // node_receive.cpp
    void receive_all(const socket_ptr& socket);
    void on_recv(const socket_ptr& socket, std::span<uint8_t> datagram, endpoint sender);
    void send_msg_release(socket_cb& socket, endpoint peer, bool scrambled);
    tunnel_ptr find_moved(const frame& received, endpoint sender, bool& host_known);
    void on_msg_connect(const socket_ptr& socket, const frame& received, endpoint sender);
    void forward_msg_connect(connect_body connect, endpoint sender);
    tunnel_ptr find_caller(const connect_body& connect, endpoint sender, bool& held_back);
    tunnel_ptr admit_caller(const tunnel_setup& setup);
    void note_activity(tunnel_cb& tunnel);
    bool end_largest_partial(size_t held);
    bool is_relay(endpoint sender) const;
    tunnel_ptr connected_peer_at(endpoint sender, std::string_view from_p2pid) const;

    const protocol& rules_;
    const node_create_param settings_;
    const bool nat_test_;
    bool active_ = true;
    bool in_pass_ = false;
    bool idle_wait_ = false;  ///< the pass waits with the longer time-out
    uint64_t tick_ = 0;
    timer_ex_cb timers_;

    std::map<uintptr_t, socket_ptr> sockets_;  ///< by the id that their events carry
    uintptr_t last_socket_id_ = 0;

    // Ordered maps, because peers choose the keys.
    std::map<const tunnel_cb*, tunnel_ptr> tunnels_;
    std::map<std::string, tunnel_cb*, std::less<>> by_p2pid_;
    std::map<endpoint, tunnel_cb*> by_address_;
    std::list<tunnel_cb*> unclaimed_;  ///< made by peers and without a link; the longest idle first
    std::vector<tunnel_ptr> parked_;
    uint32_t peer_links_ = 0;
    byte_budget partial_messages_;

    std::vector<std::function<void()>> deferred_;
    std::vector<std::function<void()>> pass_end_;

    frame_buffer message_buffer_{};
    std::array<uint8_t, max_frame_size + 1> receive_buffer_{};  ///< the extra byte shows a datagram that was cut
    jthread thread_;
};

/// One public operation: holds the lock, and at its end gives the notices that have arisen.
class [[nodiscard]] node_call {
public:
    explicit node_call(node_cb& node) : node_(node.shared_from_this()), lock_(node.rules().lock) {
        node_->end_idle_wait();
    }
    node_call(const node_call&) = delete;
    node_call& operator=(const node_call&) = delete;
    ~node_call() { node_->run_deferred(); }

private:
    const node_ptr node_;
    const std::lock_guard<std::mutex> lock_;
};

/// Whether a public operation may go on with this record. Logs it when not.
template <class Record>
bool check_valid(const Record& record, const char* operation) {
    if (!record.active()) P2P_ERR(record, operation, "fail when @_cb_check_valid");
    return record.active();
}

}  // namespace jme::p2p

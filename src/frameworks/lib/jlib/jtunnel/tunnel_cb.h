// The tunnel record. Its three jobs have a file each: tunnel.cpp (life, addresses, datagrams), tunnel_connect.cpp and
// tunnel_delivery.cpp. Everything runs under the transport's lock; see node_cb.h.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jcore/net/netx_resolver.h"
#include "jcore/time/speed_statistic.h"
#include "jtunnel/estimator.h"
#include "jtunnel/node_cb.h"
#include "jtunnel/receive_queue.h"
#include "jtunnel/send_queue.h"
#include "jtunnel/tunnel.h"

namespace jme::p2p {

/// How a record ends: with a notice to its user, the same because the peer stopped answering or because the path
/// stopped passing full datagrams, or without one.
enum class ending { notified, unanswered, narrow_path, silent };

/// The least and the greatest of the values of the last two periods, so that they follow a path that changes. 0 while
/// there are none.
class extremes_of_late {
public:
    static constexpr uint64_t period_ms = 2000;

    void add(uint64_t now_ms, uint64_t value) {
        if (now_ms >= period_end_) {
            previous_ = now_ms < period_end_ + period_ms ? current_ : range{};
            current_ = {};
            period_end_ = now_ms + period_ms;
        }
        if (current_.least == 0 || value < current_.least) current_.least = value;
        current_.greatest = std::max(current_.greatest, value);
    }
    uint64_t least() const {
        return previous_.least == 0 || (current_.least != 0 && current_.least < previous_.least) ? current_.least
                                                                                                 : previous_.least;
    }
    uint64_t greatest() const { return std::max(current_.greatest, previous_.greatest); }

private:
    struct range {
        uint64_t least = 0;
        uint64_t greatest = 0;
    };
    range current_;
    range previous_;
    uint64_t period_end_ = 0;
};

/// A user that works under the lock, as the link manager does.
class tunnel_user {
public:
    virtual ~tunnel_user() = default;

    /// May leave the lock.
    virtual void on_tunnel_data(byte_span message) = 0;

    /// Must not leave the lock. It may send only on the notice "connected".
    virtual void on_tunnel_notify(const tunnel_notify& notice) = 0;

    virtual uint32_t committed_kbps() const = 0;

    /// Whether the tunnel serves nothing, so that keeping it alive would only cost both ends.
    virtual bool carries_nothing() const = 0;
};

struct tunnel_setup {
    std::string_view remote_p2pid;
    endpoint remote;
    endpoint proxy;
    endpoint private_addr;
    endpoint public_addr;
    bool scramble = false;
    std::shared_ptr<const tunnel_callbacks> callbacks;
    bandwidth_trace trace;
};

/// A peer or relay given by its host name, while its address is looked up.
struct tunnel_name {
    netx_lookup lookup;
    uint16_t port = 0;
    bool proxy = false;
};

/// A user's wish for a tunnel. Names are looked up in the background: the tunnel waits for their addresses.
class tunnel_request {
public:
    explicit tunnel_request(const tunnel_create_param& param);

    /// That to the same peer, or one that was dialled by the same name.
    tunnel_ptr find() const;

    /// Leaves the lock when the node has an `on_tunnel_create`.
    tunnel_ptr create();

private:
    endpoint address_of(const std::string& host, uint16_t port, bool proxy);

    node_cb& node_;
    tunnel_setup setup_;
    std::vector<tunnel_name> names_;
};

enum tunnel_state {
    tunnel_idle = 0,
    tunnel_connecting_proxy = 1,
    tunnel_connecting_direct = 2,
    tunnel_connected = 3,
    tunnel_wait_connect_back = 4,  ///< the NAT test mode sweeps the peer's ports
};

class tunnel_cb final : public std::enable_shared_from_this<tunnel_cb>, private estimator_host {
public:
    /// Only `node_cb::create_tunnel` makes one.
    tunnel_cb(node_cb& node, const tunnel_setup& setup);

    node_cb& node() const { return *node_; }
    bool active() const { return active_; }
    bool connected() const { return connect_state_ == tunnel_connected; }

    /// What the larger of its unfinished messages holds of the node's budget.
    size_t largest_partial() const { return std::max(urgent_.in.partial(), normal_.in.partial()); }
    const std::string& remote_p2pid() const { return remote_p2pid_; }
    endpoint remote_addr() const { return remote_addr_; }
    const std::vector<endpoint>& addresses() const { return addresses_; }

    bool has_user() const { return user_ || callbacks_; }
    const std::shared_ptr<tunnel_user>& user() const { return user_; }
    void set_user(std::shared_ptr<tunnel_user> user) { user_ = std::move(user); }
    void set_callbacks(std::shared_ptr<const tunnel_callbacks> callbacks) { callbacks_ = std::move(callbacks); }

    void set_scrambling(bool scramble) { flag_confusion_ = scramble; }
    void disable_unlimited_bandwidth() { unlimited_disabled_ = true; }
    std::string status() const { return estimator_->status(); }

    /// Lets datagrams from this address reach the tunnel. False when it has two others already.
    bool add_remote_addr(endpoint address);

    /// Whether a datagram from an address that the tunnel does not know carries numbers that only its peer can know:
    /// it acknowledges one of our recent datagrams, comes soon after the last of the peer's, and fits our queues.
    bool proves_own(const frame& received) const;
    /// The peer's NAT has given it a new port: `from` is replaced by `to`.
    void move_to(endpoint from, endpoint to);

    /// Takes the tunnel out of its node, which may free it.
    void inactive(ending how);

    /// Holds `connect` back until the names have their addresses, and ends the tunnel when one has none.
    void await_addresses(std::vector<tunnel_name> names);
    /// Whether the peer was given by this name, which finds the tunnel before and after its address has come.
    bool dialled_as(const std::string& host, uint16_t port) const {
        return dialled_port_ == port && dialled_host_ == host;
    }

    /// `late`: behind a later one, which moves nothing on. `unnumbered`: a connect or release from a peer that has no
    /// tunnel (yet, or any more), which its handler checks on its own.
    enum class arrival { refused, accepted, after_hole, late, unnumbered };

    /// Counts a datagram from one of the tunnel's addresses and says whether to handle it.
    arrival admit(const frame& received, endpoint sender);

    /// A release ends a connected tunnel only once the peer, asked, has stayed silent: anyone can send one.
    void on_msg_release();
    /// Asks the peer whether it is still there, and ends the tunnel when no answer comes.
    void check_peer();

    // tunnel_connect.cpp
    bool connect();
    bool is_same_peer(const connect_body& connect) const;
    /// `expected` where the tunnel was there before the connect: made by us, or by a relay's call.
    void on_direct_connect(const connect_body& connect, const socket_ptr& socket, endpoint sender, bool expected);
    void on_relayed_call(const connect_body& connect);
    void on_relayed_answer(const connect_body& connect);

    /// Passes somebody else's connect on to this tunnel's peer.
    void relay(const connect_body& connect);

    // tunnel_delivery.cpp
    /// Queues the whole message, or nothing of it.
    bool send_user_data(const message_pieces& message, std::weak_ptr<void> ref, bool urgent);

    /// Leaves the lock for each message that the fragment completes.
    void on_msg_data(const frame& received, bool after_hole);
    void on_msg_ack(const frame_header& header, byte_span bytes);
    void send_msg_ack();

    /// After `node_cb::park`.
    void resume();

    const log_target& log() const { return rules_.log; }
    std::string describe() const override;

    /// The node's: the tunnel's place among those that no link uses.
    std::optional<std::list<tunnel_cb*>::iterator> unclaimed_place;

private:
    struct tunnel_queue {
        tunnel_queue(const protocol& rules, byte_budget& partial_messages, bool is_urgent);

        const bool urgent;
        send_queue out;
        receive_queue in;
        /// Made when they first have bytes to count, which a stranger's stream may never have.
        std::unique_ptr<speed_statistic> send_meter;
        std::unique_ptr<speed_statistic> receive_meter;
    };

    enum class connect_type { proxy = 1, public_addr = 2, private_addr = 3, send_addr = 4, sweep = 5 };
    enum connect_flags : unsigned { from_new_socket = 1, request_new_port = 2 };

    uint64_t tick_ms() const override { return node_->tick(); }
    uint64_t now_us() const override { return node_->net().now_us(); }
    uint32_t committed_kbps() const override { return user_ ? user_->committed_kbps() : 0; }
    uint32_t queue_age_ms(bool urgent) const override { return (urgent ? urgent_ : normal_).out.age_ms(tick_ms()); }
    queue_speeds speeds() override;
    void on_bandwidth(uint32_t kbps) override;

    void notify(const tunnel_notify& notice);
    void start_timer(timer_ex& timer, uint64_t interval_ms, void (tunnel_cb::*on_timeout)());
    void stop_timer(timer_ex& timer);

    /// A writer on the node's message buffer, placed after the header.
    span_writer begin_frame();

    /// Numbers, seals and sends what `out` holds. `header` comes back with its number.
    bool send_msg(endpoint peer, frame_header& header, const span_writer& out, uint32_t user_bytes = 0);
    bool send_bare_msg(msg_type type);
    arrival check_order(const frame& received);
    bool names_ours(uint16_t named) const;
    bool fits_queues(const frame& received) const;
    void note_named(uint16_t named);
    void advance(uint16_t msg_seq, uint32_t ahead);
    bool takes_leap(uint16_t msg_seq, uint32_t ahead);
    bool arrives_late(uint16_t msg_seq);
    void on_timeout_challenge();
    uint16_t estimator_number(uint16_t msg_seq) const;
    uint64_t challenge_wait_ms() const;
    void on_timeout_keepalive();
    void on_timeout_release();

    // tunnel_connect.cpp
    bool send_msg_connect(connect_type type, unsigned flags = 0);
    bool send_connect_to(endpoint peer, unsigned flags = 0);
    void try_peer_addresses();
    void await_connect(tunnel_state state);
    void on_timeout_last_wait();
    void on_timeout_lookup();
    void on_timeout_connect();
    void on_attempts_used_up();
    void sweep_ports();
    void on_connected();

    // tunnel_delivery.cpp
    tunnel_queue& queue_of(bool urgent) { return urgent ? urgent_ : normal_; }
    void count_bytes(std::unique_ptr<speed_statistic>& meter, size_t bytes);
    void send_to_self(const message_pieces& message, std::weak_ptr<void> ref, tunnel_queue& queue);
    void transmit(tunnel_queue& queue);
    void transmit_both();
    bool blocked() const { return socket_ && socket_->blocked(); }
    bool may_send_or_park();
    void send_fragment(const tunnel_queue& queue, send_queue::fragment_cb& fragment, bool again);
    void append_ack(frame_header& header, span_writer& out);
    bool apply_ack(tunnel_queue& queue, const queue_ack& ack, std::optional<uint16_t> tail);
    bool sent_by_us(uint16_t msg_seq) const;
    bool path_is_too_narrow() const;
    void mark_overtaken(uint16_t tail);
    std::optional<uint64_t> sent_tick(uint16_t msg_seq) const;
    void learn_from_ack(const send_queue::acked_fragment& acked, std::optional<uint16_t> tail);
    void receive_fragment(const data_body& data, uint8_t flags, bool after_hole);
    void deliver(byte_span message);
    void on_timeout_transmit();

    const node_ptr node_;
    const protocol& rules_;
    bool active_ = true;
    std::shared_ptr<tunnel_user> user_;
    std::shared_ptr<const tunnel_callbacks> callbacks_;

    // The peer, and the way to it.
    std::string remote_p2pid_;
    endpoint remote_addr_;  ///< as given when the tunnel was made, or once its name was found
    endpoint proxy_addr_;
    std::vector<tunnel_name> names_;  ///< those whose addresses are not known yet
    std::string dialled_host_;        ///< the peer's name, if it was given one
    uint16_t dialled_port_ = 0;
    endpoint send_addr_;
    endpoint private_addr_;
    endpoint public_addr_;
    std::vector<endpoint> addresses_;  ///< entered in the node's table
    socket_ptr socket_;
    bool flag_confusion_;
    bool loopback_ = false;
    bool unlimited_ = false;  ///< the peer is on the local network
    bool unlimited_disabled_ = false;

    // Connecting.
    tunnel_state connect_state_ = tunnel_idle;
    bool initiator_ = false;
    uint32_t instance_;
    uint32_t peer_instance_ = 0;
    uint32_t connect_attempts_ = 0;
    uint32_t connect_cycles_ = 0;
    uint32_t sweep_port_ = 0;

    // Datagrams.
    const uint16_t first_msg_seq_;  ///< drawn: our first datagram is numbered one after it
    uint16_t last_msg_seq_;
    uint16_t fragment_base_;            ///< our queues number their first fragment one after this
    std::vector<uint64_t> sent_ticks_;  ///< by `msg_seq`, once the peer has acknowledged one: when it left
    extremes_of_late round_trips_;      ///< of fragments sent once, to their acks
    uint64_t reordering_ms_ = 0;        ///< how far datagrams have been seen to overtake others
    uint64_t full_acked_sent_ = 0;      ///< when the last full fragment of those acknowledged left
    uint64_t short_acked_sent_ = 0;     ///< the same of shorter ones
    uint16_t latest_received_;
    uint16_t latest_acking_;             ///< the latest of the peer's datagrams that carried an ack block
    uint16_t latest_named_;              ///< the latest of ours that the peer has said it has
    std::optional<uint16_t> challenge_;  ///< the first of ours since a release, which a live peer names
    int challenge_asks_ = 0;             ///< the ack requests of the check so far
    uint32_t not_in_order_counts_ = 0;
    uint64_t last_send_;
    uint64_t last_receive_;
    std::optional<uint16_t> leap_;  ///< a datagram far ahead of the latest, which the next one may confirm
    bool heard_ = false;  ///< the peer has sent more than a connect that made the tunnel, so its address is its own
    std::array<uint32_t, max_arrival_ticks> arrivals_{};  ///< by `msg_seq`, until they are reported
    size_t unreported_arrivals_ = 0;

    // Delivery.
    tunnel_queue urgent_;
    tunnel_queue normal_;
    uint32_t unacked_fragments_ = 0;  ///< received since our last ack block
    bool acked_since_delivery_ = false;
    bool parked_ = false;
    std::list<byte_vector> to_self_;  ///< the first is being delivered
    const std::unique_ptr<estimator> estimator_;

    timer_ex timer_connect_ = timer_ex::none;
    timer_ex timer_ack_ = timer_ex::none;
    timer_ex timer_transmit_ = timer_ex::none;
    timer_ex timer_keepalive_ = timer_ex::none;
    timer_ex timer_release_ = timer_ex::none;
    timer_ex timer_challenge_ = timer_ex::none;
};

/// A connected tunnel sends a keepalive after this much silence of its own, and ends after this much of its peer's.
inline constexpr uint64_t keepalive_interval_ms = 10'000;

/// Datagrams whose time of leaving a tunnel remembers: more than go out in a round trip.
inline constexpr size_t remembered_sends = 512;
inline constexpr uint64_t release_timeout_ms = 32'000;
inline constexpr uint64_t unanswered_data_timeout_ms = 10'000;

/// More datagrams than a window's worth of resends can lose in a row.
inline constexpr uint32_t max_leap = 1024;

/// A datagram without an ack block has only its number to show that it is the peer's: it must lie this close ahead.
inline constexpr uint32_t bare_span = 64;

}  // namespace jme::p2p

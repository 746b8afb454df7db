// A tunnel's life, its addresses, and the numbering of its datagrams.
#include <algorithm>

#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {
namespace {

/// A peer's private address and its public one.
constexpr size_t max_addresses = 2;

bool is_private(uint32_t ip) {
    const auto within = [ip](uint32_t network, int bits) { return (ip ^ network) >> (32 - bits) == 0; };
    return within(0x0a000000, 8) || within(0x7f000000, 8) || within(0xac100000, 12) || within(0xc0a80000, 16);
}

/// A tunnel's first numbers are drawn, so that a stranger who cannot see its datagrams must guess where they lie.
uint16_t draw_number(network& net, sequence_space numbers) {
    return static_cast<uint16_t>(net.draw() % numbers.size);
}

/// How long a peer that has sent a release, or that a stranger has sent one for, has to answer our ack requests: a
/// quarter before the first, a half before the second, and a half after.
constexpr uint64_t least_challenge_ms = 400;
constexpr uint64_t most_challenge_ms = 1500;
constexpr uint64_t unmeasured_challenge_ms = 1000;

std::shared_ptr<const tunnel_callbacks> share(tunnel_callbacks callbacks) {
    if (!callbacks.on_data && !callbacks.on_notify) return nullptr;
    return std::make_shared<const tunnel_callbacks>(std::move(callbacks));
}

}  // namespace

tunnel_request::tunnel_request(const tunnel_create_param& param) : node_(*param.cb) {
    setup_ = {.remote_p2pid = param.remote_p2pid,
              .remote = address_of(param.remote_addr, param.remote_port, false),
              .proxy = address_of(param.proxy_addr, param.proxy_port, true),
              .scramble = param.flag_confusion && !node_.rules().scrambles_on_request,
              .callbacks = share(param.callbacks),
              .trace = param.trace};
}

/// All zero when no address is given, and while a name is looked up.
endpoint tunnel_request::address_of(const std::string& host, uint16_t port, bool proxy) {
    if (host.empty() || port == 0) return endpoint{};
    netx_lookup lookup(host);
    if (const auto ip = lookup.ip()) return {*ip, port};
    names_.push_back({std::move(lookup), port, proxy});
    return endpoint{};
}

tunnel_ptr tunnel_request::find() const {
    if (tunnel_ptr tunnel = node_.find_tunnel(setup_.remote_p2pid, setup_.remote)) return tunnel;
    const auto remote = std::ranges::find(names_, false, &tunnel_name::proxy);
    return remote != names_.end() ? node_.find_dialled(remote->lookup.host(), remote->port) : nullptr;
}

tunnel_ptr tunnel_request::create() {
    const auto named = [&](bool proxy) {
        return std::ranges::find(names_, proxy, &tunnel_name::proxy) != names_.end();
    };
    const bool has_remote = setup_.remote != endpoint{} || named(false);
    const bool has_proxy = setup_.proxy != endpoint{} || named(true);
    if (!has_remote && (setup_.remote_p2pid.empty() || !has_proxy)) {
        P2P_ERR(node_, "@_tunnel__create", "invalid remote p2pid or proxy_addr");
        return nullptr;
    }
    tunnel_ptr tunnel = node_.create_tunnel(setup_);
    if (tunnel && !names_.empty()) tunnel->await_addresses(std::move(names_));
    node_.run_deferred();
    return tunnel && tunnel->active() ? tunnel : nullptr;
}

tunnel_ptr tunnel_create(const tunnel_create_param& param) {
    if (!param.cb) return nullptr;
    tunnel_request request(param);
    const node_call call(*param.cb);
    if (!check_valid(*param.cb, "@_tunnel_create")) return nullptr;

    tunnel_ptr tunnel = request.find();
    if (tunnel) {
        P2P_WARN(*tunnel, "@_tunnel__create", "tunnel have been existed");
    } else {
        tunnel = request.create();
    }
    if (tunnel && !tunnel->connect()) P2P_ERR(*tunnel, "@_tunnel_create", "fail when @_tunnel__connect");
    return tunnel;
}

int tunnel_set_callbacks(tunnel_cb& tunnel, tunnel_callbacks callbacks) {
    const auto shared = share(std::move(callbacks));
    const node_call call(tunnel.node());
    if (!check_valid(tunnel, "@_tunnel_set_callbacks")) return -1;
    if (tunnel.has_user()) {
        P2P_ERR(tunnel, "@_tunnel_set_callbacks", "tunnel_cb have been used by other user");
        return -1;
    }
    tunnel.set_callbacks(shared);
    return 0;
}

int tunnel_send(tunnel_cb& tunnel, byte_span message, std::weak_ptr<void> ref, bool urgent) {
    const node_call call(tunnel.node());
    if (!check_valid(tunnel, "@_tunnel_send")) return -1;
    // A link manager, present or still to come, would take the reference for one of its links.
    if (tunnel.user() || !tunnel.has_user()) ref.reset();
    return tunnel.send_user_data({.header = message}, std::move(ref), urgent) ? static_cast<int>(message.size()) : -1;
}

int tunnel_destroy(tunnel_cb& tunnel) {
    const node_call call(tunnel.node());
    if (!check_valid(tunnel, "@_tunnel_destroy")) return -1;
    tunnel.inactive(ending::silent);
    return 0;
}

tunnel_cb::tunnel_cb(node_cb& node, const tunnel_setup& setup)
    : node_(node.shared_from_this()),
      rules_(node.rules()),
      callbacks_(setup.callbacks),
      remote_p2pid_(setup.remote_p2pid),
      remote_addr_(setup.remote),
      proxy_addr_(setup.proxy),
      send_addr_(setup.remote),
      private_addr_(setup.private_addr),
      public_addr_(setup.public_addr),
      flag_confusion_(setup.scramble),
      instance_(static_cast<uint32_t>(node.tick() & rules_.instance_mask)),
      first_msg_seq_(draw_number(node.net(), rules_.numbers)),
      last_msg_seq_(first_msg_seq_),
      fragment_base_(draw_number(node.net(), rules_.numbers)),
      latest_received_(rules_.numbers.none()),
      latest_acking_(rules_.numbers.none()),
      latest_named_(rules_.numbers.none()),
      last_send_(node.tick()),
      last_receive_(node.tick()),
      urgent_(rules_, node.partial_messages(), true),
      normal_(rules_, node.partial_messages(), false),
      estimator_(rules_.create_estimator(*this, setup.trace)) {
    urgent_.out.start_after(fragment_base_);
    normal_.out.start_after(fragment_base_);
}

bool tunnel_cb::add_remote_addr(endpoint address) {
    if (std::ranges::find(addresses_, address) == addresses_.end()) {
        if (addresses_.size() == max_addresses) {
            P2P_ERR(*this, "@_tunnel__add_remote_addr", "Logic error, %s is a third address",
                    endpoint_text(address).c_str());
            return false;
        }
        addresses_.push_back(address);
    }
    node_->enter_address(*this, address);
    if (is_private(address.ip) && !std::exchange(unlimited_, true)) {
        P2P_TRACE(*this, "@_tunnel__add_remote_addr", "unlimited_bandwidth-->1");
    }
    return true;
}

bool tunnel_cb::proves_own(const frame& received) const {
    const frame_header& header = received.header;
    if (!connected() || loopback_ || (header.type != msg_data && header.type != msg_ack)) return false;
    const sequence_space numbers = rules_.numbers;
    if (!sent_by_us(header.latest_received) || !names_ours(header.latest_received)) return false;
    if (!numbers.holds(header.msg_seq) || !numbers.holds(latest_received_)) return false;
    const uint32_t ahead = numbers.distance(latest_received_, header.msg_seq);
    return ahead != 0 && ahead <= max_leap && fits_queues(received);
}

void tunnel_cb::move_to(endpoint from, endpoint to) {
    P2P_WARN(*this, "@__on_recv", "the peer moved from %s to %s", endpoint_text(from).c_str(),
             endpoint_text(to).c_str());
    node_->leave_address(*this, from);
    std::erase(addresses_, from);
    add_remote_addr(to);
    if (send_addr_ == from) send_addr_ = to;
    if (remote_addr_ == from) remote_addr_ = to;
}

void tunnel_cb::inactive(ending how) {
    if (!std::exchange(active_, false)) return;
    const tunnel_ptr self = shared_from_this();
    if (connected() && !loopback_ && heard_ && !send_bare_msg(msg_release)) {
        P2P_ERR(*this, "@_tunnel__inactive", "fail when @_tunnel__send_msg_release");
    }
    for (timer_ex* timer :
         {&timer_connect_, &timer_ack_, &timer_transmit_, &timer_keepalive_, &timer_release_, &timer_challenge_}) {
        stop_timer(*timer);
    }
    socket_.reset();
    // The memory goes with the record, which a user may hold for a while; the node's bound is free at once.
    urgent_.in.leave_budget();
    normal_.in.leave_budget();
    node_->remove_tunnel(*this);

    const tunnel_notify notice{.type = tunnel_notify_type::inactive,
                               .silent = how == ending::silent,
                               .unanswered = how == ending::unanswered,
                               .narrow_path = how == ending::narrow_path};
    if (const auto user = std::exchange(user_, nullptr)) user->on_tunnel_notify(notice);
    if (auto callbacks = std::exchange(callbacks_, nullptr)) {
        if (!notice.silent && callbacks->on_notify) {
            node_->defer([node = node_, callbacks, notice]() mutable {
                node->call_user([&] { std::exchange(callbacks, nullptr)->on_notify(notice); });
            });
        }
        node_->discard(std::move(callbacks));
    }
}

void tunnel_cb::notify(const tunnel_notify& notice) {
    if (user_) {
        user_->on_tunnel_notify(notice);
        return;
    }
    // The callbacks are looked up late: `on_tunnel_create`, which sets them, may be deferred as well.
    node_->defer([this, self = shared_from_this(), notice] {
        auto callbacks = callbacks_;
        if (!callbacks || !callbacks->on_notify) return;
        node_->call_user([&] { std::exchange(callbacks, nullptr)->on_notify(notice); });
    });
}

void tunnel_cb::on_bandwidth(uint32_t kbps) {
    if (!active_) return;
    notify({.type = tunnel_notify_type::bandwidth, .kbps = kbps, .unlimited = unlimited_ && !unlimited_disabled_});
}

void tunnel_cb::start_timer(timer_ex& timer, uint64_t interval_ms, void (tunnel_cb::*on_timeout)()) {
    stop_timer(timer);
    timer = timer_ex_start(node_->timers(), static_cast<uint32_t>(interval_ms), timer_mode::one_shot,
                           [this, &timer, on_timeout] {
                               const tunnel_ptr self = shared_from_this();
                               timer = timer_ex::none;
                               (this->*on_timeout)();
                           });
}

void tunnel_cb::stop_timer(timer_ex& timer) {
    if (timer != timer_ex::none) timer_ex_stop(node_->timers(), std::exchange(timer, timer_ex::none));
}

span_writer tunnel_cb::begin_frame() {
    span_writer out(node_->message_buffer());
    out.zeros(frame_header_size);
    return out;
}

bool tunnel_cb::send_msg(endpoint peer, frame_header& header, const span_writer& out, uint32_t user_bytes) {
    last_send_ = tick_ms();
    if (connected()) last_msg_seq_ = rules_.numbers.after(last_msg_seq_);
    header.msg_seq = connected() ? last_msg_seq_ : rules_.numbers.none();
    if (connected() && !sent_ticks_.empty()) sent_ticks_[header.msg_seq % sent_ticks_.size()] = tick_ms();
    if (!socket_ || peer == endpoint{}) {
        P2P_ERR(*this, "@_tunnel__send_msg", "fail when sendto: the peer has no address yet");
        return false;
    }
    estimator_->on_datagram_sent(estimator_number(header.msg_seq), out.size(), user_bytes);
    seal_frame(rules_, header, out.written(), flag_confusion_);
    return socket_->send(out.written(), peer);
}

bool tunnel_cb::send_bare_msg(msg_type type) {
    frame_header header{.type = type};
    return send_msg(send_addr_, header, begin_frame());
}

tunnel_cb::arrival tunnel_cb::admit(const frame& received, endpoint sender) {
    const msg_type type = received.header.type;
    estimator_->on_datagram_received(frame_header_size + received.body.size());
    if (!connected() && type != msg_connect && type != msg_release) {
        ++unreported_arrivals_;
        // The peer takes itself for connected; its answer to this completes our side.
        if (!send_connect_to(sender)) P2P_ERR(*this, "@__on_recv", "fail when @_tunnel__send_msg_connect_back");
        P2P_WARN(*this, "@__on_recv", "receive msg_type(%d) in state(%d)", type, connect_state_);
        return arrival::refused;
    }
    // Only a peer without a tunnel leaves a datagram unnumbered: one that calls, or one that has ended its tunnel.
    if (!rules_.numbers.holds(received.header.msg_seq)) {
        return type == msg_connect || type == msg_release ? arrival::unnumbered : arrival::refused;
    }
    const arrival order = check_order(received);
    // Only what the tunnel takes is a sign of life: anyone who knows the address can send the rest.
    if (order == arrival::refused) return order;
    last_receive_ = tick_ms();
    heard_ = true;
    return order;
}

/// Whether a datagram belongs to the tunnel, which a stranger who cannot see the tunnel's datagrams can only guess: its
/// number lies close ahead of the peer's latest, and an ack block says that it has one of our recent datagrams and
/// fits what our queues have sent and received. Only such a datagram moves the window of numbers on.
tunnel_cb::arrival tunnel_cb::check_order(const frame& received) {
    const sequence_space numbers = rules_.numbers;
    const frame_header& header = received.header;
    const uint16_t msg_seq = header.msg_seq;
    const bool acking = header.type == msg_data || header.type == msg_ack;
    if (acking && (!names_ours(header.latest_received) || !fits_queues(received))) return arrival::refused;

    if (!numbers.holds(latest_received_)) {
        // The peer's first numbered datagram.
        advance(msg_seq, 1);
        if (acking) {
            latest_acking_ = msg_seq;
            note_named(header.latest_received);
        }
        return arrival::accepted;
    }
    const uint32_t ahead = numbers.distance(latest_received_, msg_seq);
    if (!acking) {
        // A keepalive, an ack request or a release has nothing else to show for it: it must lie close ahead. Where a
        // stranger's guess lands there, the peer's next fragment or ack takes the latest back.
        if (ahead == 0 || ahead > bare_span) {
            P2P_TRACE(*this, "@__on_recv", "receive msg_type(%d) not in order. msg_seq:%d, recv_msg_seq_latest:%d",
                      header.type, msg_seq, latest_received_);
            return arrival::refused;
        }
        advance(msg_seq, ahead);
        return ahead > 1 ? arrival::after_hole : arrival::accepted;
    }
    if (ahead != 0 && ahead < rules_.ahead_span) {
        if (!takes_leap(msg_seq, ahead)) return arrival::refused;
        advance(msg_seq, ahead);
        latest_acking_ = msg_seq;
        note_named(header.latest_received);
        return ahead > 1 ? arrival::after_hole : arrival::accepted;
    }
    // A stranger's bare datagram, numbered a little ahead, took the place of this one of the peer's.
    const uint32_t since_acking = numbers.holds(latest_acking_) ? numbers.distance(latest_acking_, msg_seq) : 0;
    if (since_acking != 0 && since_acking <= numbers.distance(latest_acking_, latest_received_)) {
        latest_received_ = latest_acking_ = msg_seq;
        if (rules_.reports_arrivals) arrivals_[msg_seq % arrivals_.size()] = now_us() & short_tick_mask;
        note_named(header.latest_received);
        return arrival::accepted;
    }
    ++not_in_order_counts_;
    P2P_TRACE(*this, "@__on_recv",
              "receive msg not in order. msg_seq:%d, recv_msg_seq_latest:%d, recv_not_in_order_counts:%u", msg_seq,
              latest_received_, not_in_order_counts_);
    if (ahead == 0 || !arrives_late(msg_seq)) return arrival::refused;
    note_named(header.latest_received);
    return arrival::late;
}

/// The latest of ours that a peer has can be none before it has any, and goes back only as far as datagrams overtake.
/// It may lie a little past our last, where the peer took a stranger's bare datagram for ours; that tells nothing.
bool tunnel_cb::names_ours(uint16_t named) const {
    const sequence_space numbers = rules_.numbers;
    if (!numbers.holds(named)) return !numbers.holds(latest_named_);
    if (numbers.distance(last_msg_seq_, named) - 1 < bare_span) return true;
    if (!numbers.holds(latest_named_)) {
        return sent_by_us(named) && numbers.distance(named, last_msg_seq_) < remembered_sends;
    }
    const uint16_t oldest = numbers.before(latest_named_, max_arrival_ticks);
    return numbers.distance(oldest, named) <= numbers.distance(oldest, last_msg_seq_);
}

void tunnel_cb::note_named(uint16_t named) {
    const sequence_space numbers = rules_.numbers;
    if (!sent_by_us(named)) return;
    if (!numbers.holds(latest_named_) || numbers.distance(latest_named_, named) - 1 < rules_.ahead_span) {
        latest_named_ = named;
    }
    // The peer has had our ack request, so it is still there.
    if (challenge_ && numbers.distance(*challenge_, named) < rules_.ahead_span) {
        challenge_.reset();
        stop_timer(timer_challenge_);
    }
}

/// A fragment that the receiving queue expects, with an ack block whose bases are what our queues have sent.
bool tunnel_cb::fits_queues(const frame& received) const {
    const auto acks_fit = [this](byte_span ack) {
        byte_reader in(ack);
        ack_block bases;
        bases.read_bases(in);
        return in.ok() && urgent_.out.could_acknowledge(bases.urgent.base) &&
               normal_.out.could_acknowledge(bases.normal.base);
    };
    if (received.header.type == msg_ack) return acks_fit(received.body);
    const auto data = read_data(rules_, received.body);
    if (!data || !(data->urgent ? urgent_ : normal_).in.expects(data->number)) return false;
    // A peer's fragments carry an ack block each, once it has any of ours to name.
    return data->ack.empty() ? !rules_.numbers.holds(latest_named_) : acks_fit(data->ack);
}

void tunnel_cb::advance(uint16_t msg_seq, uint32_t ahead) {
    latest_received_ = msg_seq;
    unreported_arrivals_ += ahead;
    if (!rules_.reports_arrivals) return;
    const uint32_t holes = ahead - 1;
    for (uint32_t back = 1; back <= holes && back < arrivals_.size(); ++back) {
        arrivals_[rules_.numbers.before(msg_seq, back) % arrivals_.size()] = 0;
    }
    arrivals_[msg_seq % arrivals_.size()] = now_us() & short_tick_mask;
}

/// A datagram that jitter let a later one overtake is still taken while the hole it left is fresh, so that what it
/// carries need not be sent again. If the hole is not reported yet, its arrival is.
bool tunnel_cb::arrives_late(uint16_t msg_seq) {
    const uint32_t behind = rules_.numbers.distance(msg_seq, latest_received_);
    if (behind >= arrivals_.size()) return false;
    if (rules_.reports_arrivals && behind < unreported_arrivals_) {
        uint32_t& tick = arrivals_[msg_seq % arrivals_.size()];
        if (tick == 0) tick = now_us() & short_tick_mask;
    }
    return true;
}

/// As later datagrams count as old, one that lands far ahead would make the genuine ones look old: a leap is taken only
/// when the next datagram follows it, as after a long loss they all do.
bool tunnel_cb::takes_leap(uint16_t msg_seq, uint32_t ahead) {
    if (!rules_.numbers.holds(latest_received_) || ahead <= max_leap) {
        leap_.reset();
        return true;
    }
    const bool follows = leap_ && rules_.numbers.distance(*leap_, msg_seq) - 1 < max_leap;
    leap_ = msg_seq;
    if (follows) leap_.reset();
    return follows;
}

void tunnel_cb::on_timeout_keepalive() {
    // A link ends its tunnel with it, but one that never had a link would live on with the keepalives of both ends.
    if (user_ && user_->carries_nothing()) {
        inactive(ending::notified);
        return;
    }
    // A stranger's connect is answered once, and its address hears no more until it speaks again.
    if (heard_ && tick_ms() - last_send_ >= keepalive_interval_ms && !send_bare_msg(msg_keepalive)) {
        P2P_ERR(*this, "@_tunnel__on_timeout_keepalive", "fail when @_tunnel__send_msg_keepalive");
    }
    start_timer(timer_keepalive_, last_send_ + keepalive_interval_ms - tick_ms(), &tunnel_cb::on_timeout_keepalive);
}

void tunnel_cb::on_msg_release() {
    if (connected()) {
        check_peer();
    } else {
        inactive(ending::notified);
    }
}

/// A live peer names what we send after the release anyway, as a stream's fragments and acks do, so a check costs
/// nothing beyond them where they flow; an ack request goes out only where they have not answered in a quarter of the
/// wait. A stranger's release then buys no datagram of either end's, however many it sends.
void tunnel_cb::check_peer() {
    if (challenge_ || !connected() || loopback_) return;
    P2P_TRACE(*this, "@__on_recv", "ask the peer whether it is still there");
    challenge_asks_ = 0;
    challenge_ = rules_.numbers.after(last_msg_seq_, 1);
    start_timer(timer_challenge_, challenge_wait_ms() / 4, &tunnel_cb::on_timeout_challenge);
}

void tunnel_cb::on_timeout_challenge() {
    if (!challenge_) return;
    // Asked twice, so that one lost datagram does not end a live tunnel.
    if (challenge_asks_++ == 2) {
        P2P_TRACE(*this, "@__on_recv", "the peer did not answer");
        inactive(ending::notified);
        return;
    }
    if (!send_bare_msg(msg_ack_req)) P2P_ERR(*this, "@__on_recv", "fail when @_tunnel__send_msg_ack_req");
    start_timer(timer_challenge_, challenge_wait_ms() / 2, &tunnel_cb::on_timeout_challenge);
}

/// The estimators count a tunnel's datagrams as though its numbers began where every tunnel's once did.
uint16_t tunnel_cb::estimator_number(uint16_t msg_seq) const {
    const sequence_space numbers = rules_.numbers;
    if (!numbers.holds(msg_seq)) return msg_seq;
    return numbers.after(initial_msg_seq, numbers.distance(first_msg_seq_, msg_seq));
}

uint64_t tunnel_cb::challenge_wait_ms() const {
    const uint64_t round_trip = round_trips_.greatest();
    return round_trip == 0 ? unmeasured_challenge_ms
                           : std::clamp(4 * round_trip, least_challenge_ms, most_challenge_ms);
}

void tunnel_cb::on_timeout_release() {
    if (tick_ms() - last_receive_ >= release_timeout_ms) {
        inactive(ending::unanswered);
    } else {
        start_timer(timer_release_, last_receive_ + release_timeout_ms - tick_ms(), &tunnel_cb::on_timeout_release);
    }
}

std::string tunnel_cb::describe() const {
    return format("tunnel_cb[%s]{%s<-->%s}", active_ ? "tnla" : "tnli", printable(node_->p2pid()).c_str(),
                  remote_p2pid_.empty() ? endpoint_text(send_addr_).c_str() : printable(remote_p2pid_).c_str());
}

}  // namespace jme::p2p

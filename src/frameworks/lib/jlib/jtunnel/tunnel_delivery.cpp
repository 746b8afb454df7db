// Reliable delivery: when a tunnel sends and resends its fragments, and when it acknowledges its peer's.
#include <algorithm>

#include "jcore/text/string_ex.h"
#include "jtunnel/tunnel_cb.h"

namespace jme::p2p {
namespace {

constexpr uint64_t transmit_interval_ms = 100;

/// Received fragments are acknowledged in fives, or after this delay.
constexpr uint32_t fragments_per_ack = 5;
constexpr uint64_t ack_delay_ms = 90;

/// A full fragment sent this often over this long, while shorter ones that left after it were acknowledged and no full
/// one was, is one that the path does not pass: some link on it drops large datagrams and tells nobody. As the
/// fragment is numbered, it cannot be cut smaller, and the stream would never move again.
constexpr uint32_t stuck_sends = 6;
constexpr uint64_t stuck_ms = 4000;

/// With a full window, this much silence both ways suggests that the ack was lost.
constexpr uint64_t ack_request_silence_ms = 150;

/// Links keep their own backlog far lower. This bounds what a peer that never acknowledges can have us answer or relay.
constexpr size_t max_backlog = 4 * max_message_size;

/// The estimate leaves out the link id that starts a message.
constexpr size_t link_header_size = 4;

std::unique_ptr<speed_statistic> create_meter() {
    constexpr uint32_t step_ms = 1000;
    constexpr uint32_t history = 10;
    constexpr std::array<uint32_t, 1> window_steps{1};
    return speed_statistic_create(step_ms, speed_statistic_size | speed_statistic_speed, history, window_steps);
}

}  // namespace

std::string queue_speeds::text() const {
    return format(
        "urgent_send_speed = %dkbps\nurgent_recv_speed = %dkbps\nnormal_send_speed = %dkbps\nnormal_recv_speed = "
        "%dkbps",
        urgent_send, urgent_recv, normal_send, normal_recv);
}

tunnel_cb::tunnel_queue::tunnel_queue(const protocol& rules, byte_budget& partial_messages, bool is_urgent)
    : urgent(is_urgent), out(rules), in(rules, partial_messages) {}

void tunnel_cb::count_bytes(std::unique_ptr<speed_statistic>& meter, size_t bytes) {
    if (!meter) {
        if (bytes == 0) return;
        meter = create_meter();
    }
    speed_statistic_push(*meter, static_cast<uint32_t>(tick_ms()), static_cast<int32_t>(bytes));
}

queue_speeds tunnel_cb::speeds() {
    const auto kbps = [this](std::unique_ptr<speed_statistic>& meter) {
        count_bytes(meter, 0);
        return meter ? meter->windows.front().speed >> 7 : 0;
    };
    return {kbps(urgent_.send_meter), kbps(urgent_.receive_meter), kbps(normal_.send_meter),
            kbps(normal_.receive_meter)};
}

bool tunnel_cb::send_user_data(const message_pieces& message, std::weak_ptr<void> ref, bool urgent) {
    if (!active_) return false;
    tunnel_queue& queue = queue_of(urgent);
    if (message.size() == 0 || message.size() > max_message_size || queue.out.backlog() >= max_backlog) {
        P2P_ERR(*this, "@_tunnel__send_user_data", "refuse %zu bytes, size_in_queue:%zu", message.size(),
                queue.out.backlog());
        return false;
    }
    estimator_->on_message_queued(static_cast<uint32_t>(message.user_bytes()));
    if (loopback_) {
        send_to_self(message, std::move(ref), queue);
        return true;
    }
    if (timer_transmit_ == timer_ex::none) {
        start_timer(timer_transmit_, transmit_interval_ms, &tunnel_cb::on_timeout_transmit);
    }
    queue.out.push(message, std::move(ref), tick_ms());
    transmit(queue);
    return true;
}

void tunnel_cb::send_to_self(const message_pieces& message, std::weak_ptr<void> ref, tunnel_queue& queue) {
    const auto user_bytes = static_cast<uint32_t>(message.user_bytes());
    to_self_.push_back(message.joined());
    count_bytes(queue.send_meter, message.size());
    count_bytes(queue.receive_meter, message.size());
    estimator_->on_fragment_acked(user_bytes, 0, true);
    notify({.type = tunnel_notify_type::sent, .ref = std::move(ref), .length = user_bytes});

    // One call delivers all, so that what is sent from a callback or another thread meanwhile keeps its order.
    if (to_self_.size() > 1) return;
    node_->defer([this, self = shared_from_this()] {
        for (; !to_self_.empty(); to_self_.pop_front()) deliver(to_self_.front());
    });
}

void tunnel_cb::on_timeout_transmit() {
    if (urgent_.out.empty() && normal_.out.empty()) return;
    // A live peer acknowledges what it gets, so with messages under way its silence means sooner than when idle.
    if (tick_ms() - last_receive_ >= unanswered_data_timeout_ms) {
        inactive(ending::unanswered);
        return;
    }
    if (path_is_too_narrow()) {
        P2P_WARN(*this, "@_tunnel__transmit", "fragments of %zu bytes never pass while shorter ones do",
                 rules_.max_payload);
        inactive(ending::narrow_path);
        return;
    }
    start_timer(timer_transmit_, transmit_interval_ms, &tunnel_cb::on_timeout_transmit);
    transmit_both();
}

void tunnel_cb::resume() {
    if (active_ && blocked()) {
        node_->park(shared_from_this());
        return;
    }
    parked_ = false;
    if (active_) transmit_both();
}

void tunnel_cb::transmit_both() {
    transmit(urgent_);
    transmit(normal_);
}

void tunnel_cb::transmit(tunnel_queue& queue) {
    const uint64_t now = tick_ms();
    while (queue.out.resend_due(now, estimator_->resend_timeout_ms())) {
        if (blocked() && !parked_) P2P_WARN(*this, "@_tunnel__transmit", "block");
        if (!may_send_or_park()) return;
        send_fragment(queue, queue.out.resend(now), true);
    }
    while (queue.out.has_unsent() && !queue.out.window_full()) {
        if (!may_send_or_park()) return;
        send_fragment(queue, queue.out.send_next(now), false);
    }
    const bool silent = now - std::max(last_send_, last_receive_) >= ack_request_silence_ms;
    if (queue.out.has_unsent() && silent && !send_bare_msg(msg_ack_req)) {
        P2P_ERR(*this, "@_tunnel__transmit", "fail when @_tunnel__send_msg_ack_req");
    }
}

bool tunnel_cb::path_is_too_narrow() const {
    const uint64_t now = tick_ms();
    return std::ranges::any_of(std::array{&urgent_, &normal_}, [&](const tunnel_queue* queue) {
        return queue->out.has_stuck(stuck_sends, stuck_ms, full_acked_sent_, short_acked_sent_, now);
    });
}

bool tunnel_cb::may_send_or_park() {
    const bool paced = node_->settings().send_uniform && !unlimited_ && !estimator_->may_send();
    if (!blocked() && !paced) return true;
    if (!parked_) node_->park(shared_from_this());
    parked_ = true;
    return false;
}

/// A fragment that cannot be sent counts as lost on the way.
void tunnel_cb::send_fragment(const tunnel_queue& queue, send_queue::fragment_cb& fragment, bool again) {
    estimator_->on_fragment_sent(fragment.user_bytes, again);

    frame_header header{.type = msg_data, .flags = fragment.flags};
    span_writer out = begin_frame();
    write_data(rules_, out, {.urgent = queue.urgent, .number = fragment.number, .payload = fragment.payload});
    append_ack(header, out);

    const size_t size = fragment.payload.size();
    const size_t overhead = (fragment.flags & first_fragment) != 0 ? std::min(size, link_header_size) : 0;
    if (!send_msg(send_addr_, header, out, static_cast<uint32_t>(size - overhead))) {
        P2P_ERR(*this, "@_tunnel__transmit", "fail when @_tunnel__send_fragment");
    }
    fragment.msg_seq = header.msg_seq;
}

void tunnel_cb::append_ack(frame_header& header, span_writer& out) {
    ack_block block{.urgent = urgent_.in.state(), .normal = normal_.in.state()};
    if (rules_.reports_arrivals) {
        block.tick_counts = std::min(unreported_arrivals_, max_arrival_ticks);
        for (size_t i = 0; i < block.tick_counts; ++i) {
            const uint16_t msg_seq = rules_.numbers.before(latest_received_, block.tick_counts - 1 - i);
            block.ticks[i] = std::exchange(arrivals_[msg_seq % arrivals_.size()], 0);
        }
    }
    header.latest_received = latest_received_;
    rules_.write_ack(block, header, out);

    stop_timer(timer_ack_);
    unreported_arrivals_ = 0;
    unacked_fragments_ = 0;
    acked_since_delivery_ = true;
}

void tunnel_cb::send_msg_ack() {
    frame_header header{.type = msg_ack};
    span_writer out = begin_frame();
    append_ack(header, out);
    if (!send_msg(send_addr_, header, out)) P2P_ERR(*this, "@_tunnel__send_msg_ack", "fail when @_tunnel__send_msg");
}

void tunnel_cb::on_msg_ack(const frame_header& header, byte_span bytes) {
    const auto block = rules_.read_ack(header, bytes);
    if (!block) return;
    const uint16_t tail = header.latest_received;
    // A peer that took someone's datagram, numbered ahead of ours, for its latest tells nothing of ours by that number.
    const bool tail_is_ours = sent_by_us(tail);
    // A peer that has our datagrams is no stranger at a forged address: only now are the times of sends worth keeping.
    if (tail_is_ours && sent_ticks_.empty()) sent_ticks_.resize(remembered_sends);
    if (tail_is_ours) {
        for (size_t i = 0; i < block->tick_counts; ++i) {
            estimator_->on_arrival(estimator_number(rules_.numbers.before(tail, block->tick_counts - 1 - i)),
                                   block->ticks[i]);
        }
    }
    const auto known_tail = tail_is_ours ? std::optional(tail) : std::nullopt;
    if (!apply_ack(urgent_, block->urgent, known_tail) || !apply_ack(normal_, block->normal, known_tail)) return;
    if (tail_is_ours) mark_overtaken(tail);
    transmit_both();
}

/// Fragments that left before the latest datagram that the peer has, and that it lacks.
void tunnel_cb::mark_overtaken(uint16_t tail) {
    const std::optional<uint64_t> tail_sent = sent_tick(tail);
    // None until resends have shown that this path reorders, so that on others a hole is resent at once.
    const uint64_t margin = reordering_ms_;
    const uint64_t now = tick_ms();
    const uint64_t urgent_due = urgent_.out.mark_lost(tail, tail_sent, margin, now);
    const uint64_t normal_due = normal_.out.mark_lost(tail, tail_sent, margin, now);
    // A window that has all left may hear nothing more to resend on; the timer comes back for it.
    if (const uint64_t due =
            urgent_due == 0 || (normal_due != 0 && normal_due < urgent_due) ? normal_due : urgent_due) {
        start_timer(timer_transmit_, due - now, &tunnel_cb::on_timeout_transmit);
    }
}

/// Whether the number is one that this tunnel has sent, as against one still ahead of those.
bool tunnel_cb::sent_by_us(uint16_t msg_seq) const {
    if (!rules_.numbers.holds(msg_seq)) return false;
    const uint32_t ahead = rules_.numbers.distance(last_msg_seq_, msg_seq);
    return ahead == 0 || ahead >= rules_.ahead_span;
}

/// When a recent datagram left, if it is still remembered.
std::optional<uint64_t> tunnel_cb::sent_tick(uint16_t msg_seq) const {
    if (sent_ticks_.empty() || !rules_.numbers.holds(msg_seq)) return std::nullopt;
    if (rules_.numbers.distance(msg_seq, last_msg_seq_) >= sent_ticks_.size()) return std::nullopt;
    return sent_ticks_[msg_seq % sent_ticks_.size()];
}

/// A fragment resent for a hole and acknowledged before the resend can have arrived was never lost: the original came
/// late. From then on a hole counts as a loss only once what overtook the fragment left that much later than it.
void tunnel_cb::learn_from_ack(const send_queue::acked_fragment& acked, std::optional<uint16_t> tail) {
    const uint64_t now = tick_ms();
    const uint64_t elapsed = now - acked.last_send;
    if (!acked.resent) {
        round_trips_.add(now, std::max<uint64_t>(elapsed, 1));
        return;
    }
    const uint64_t round_trip = round_trips_.least();
    if (round_trip == 0) return;
    // The peer had not seen the datagram of the resend yet, or it could not have come back so soon.
    const uint32_t unseen =
        tail && rules_.numbers.holds(acked.msg_seq) ? rules_.numbers.distance(*tail, acked.msg_seq) : 0;
    const bool before_resend = unseen != 0 && unseen < rules_.ahead_span;
    if (!before_resend && elapsed * 4 >= round_trip * 3) return;
    // Where datagrams jitter by more than the path's delay, they overtake each other by more than a round trip.
    const uint64_t reach = std::max(round_trip, round_trips_.greatest() - round_trip);
    reordering_ms_ = std::min(reach, std::max(reordering_ms_, reach / 4) + reach / 4);
}

bool tunnel_cb::apply_ack(tunnel_queue& queue, const queue_ack& ack, std::optional<uint16_t> tail) {
    const bool valid = queue.out.acknowledge(ack, [&](const send_queue::acked_fragment& acked) {
        learn_from_ack(acked, tail);
        uint64_t& latest = acked.size == rules_.max_payload ? full_acked_sent_ : short_acked_sent_;
        latest = std::max(latest, acked.last_send);
        const send_queue::msg_cb& message = acked.message;
        const auto delay = static_cast<uint32_t>(tick_ms() - message.queued_tick);
        count_bytes(queue.send_meter, acked.user_bytes);
        estimator_->on_fragment_acked(acked.user_bytes, delay, acked.completes_message);
        if (!acked.completes_message) return;
        notify({.type = tunnel_notify_type::sent, .ref = message.ref, .length = message.user_bytes, .delay = delay});
    });
    if (!valid) {
        P2P_WARN(*this, "@_tunnel__on_msg_ack", "frag_seq:%d ; send_frag_seq_finish:%d", ack.base,
                 queue.out.acked_base());
    }
    return valid;
}

void tunnel_cb::on_msg_data(const frame& received, bool after_hole) {
    const auto data = read_data(rules_, received.body);
    if (!data) {
        byte_reader head(received.body);
        head.skip(sizeof data->number);
        P2P_ERR(*this, "@_tunnel__on_msg_data", "fetal error. data_size:%d, frag_len:%zu", head.le16(),
                frame_header_size + received.body.size());
        return;
    }
    if (!rules_.numbers.holds(data->number)) {
        P2P_ERR(*this, "@_tunnel__on_msg_data", "invalid frag_seq:%d", data->number);
        return;
    }
    receive_fragment(*data, received.header.flags, after_hole);
    if (active_ && !data->ack.empty()) on_msg_ack(received.header, data->ack);
}

void tunnel_cb::receive_fragment(const data_body& data, uint8_t flags, bool after_hole) {
    tunnel_queue& queue = queue_of(data.urgent);
    switch (queue.in.accept(data.number, flags, data.payload)) {
        case receive_queue::verdict::repeated: send_msg_ack(); return;
        case receive_queue::verdict::too_long:
            P2P_ERR(*this, "@_tunnel__on_user_data",
                    "message is longer than %zu bytes, or than the node holds of unfinished ones", max_message_size);
            inactive(ending::notified);
            return;
        case receive_queue::verdict::held: break;
        case receive_queue::verdict::in_order:
            acked_since_delivery_ = false;
            while (const auto message = queue.in.next_message()) deliver(*message);
            if (!active_) return;
            break;
    }
    count_bytes(queue.receive_meter, data.payload.size());
    if (after_hole || ++unacked_fragments_ >= fragments_per_ack) {
        send_msg_ack();
    } else if (!acked_since_delivery_ && timer_ack_ == timer_ex::none) {
        start_timer(timer_ack_, ack_delay_ms, &tunnel_cb::send_msg_ack);
    }
}

void tunnel_cb::deliver(byte_span message) {
    // Notices and messages reach the user in the order of their causes.
    node_->run_deferred();
    if (const auto user = user_) {
        user->on_tunnel_data(message);
    } else if (auto callbacks = callbacks_; callbacks && callbacks->on_data) {
        node_->call_user([&] { std::exchange(callbacks, nullptr)->on_data(message); });
    }
    node_->run_deferred();
}

}  // namespace jme::p2p

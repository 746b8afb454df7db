#include "jtunnel/send_queue.h"

#include <algorithm>

namespace jme::p2p {
namespace {

size_t memory_of(const send_queue::msg_cb& message) {
    return sizeof message + message.bytes.size();
}

}  // namespace

byte_vector message_pieces::joined() const {
    byte_vector bytes;
    bytes.reserve(size());
    byte_writer(bytes).put(header).put(buf1).put(buf2);
    return bytes;
}

uint32_t send_queue::age_ms(uint64_t now) const {
    return empty() ? 0 : static_cast<uint32_t>(now - messages_.front().queued_tick);
}

void send_queue::push(const message_pieces& pieces, std::weak_ptr<void> ref, uint64_t now) {
    messages_.push_back({.bytes = pieces.joined(),
                         .user_bytes = static_cast<uint32_t>(pieces.user_bytes()),
                         .ref = std::move(ref),
                         .queued_tick = now});
    if (!has_unsent()) --unsent_;
    backlog_ += memory_of(messages_.back());
}

send_queue::fragment_cb& send_queue::send_next(uint64_t now) {
    const auto message = unsent_;
    const size_t total = message->bytes.size();
    const size_t header_size = total - message->user_bytes;
    const size_t begin = message->cut;
    const size_t end = std::min(begin + rules_.max_payload, total);

    message->cut = end;
    if (end == total) ++unsent_;
    last_number_ = rules_.numbers.after(last_number_);
    return in_flight_.emplace_back(fragment_cb{
        .message = message,
        .payload = byte_span(message->bytes).subspan(begin, end - begin),
        .user_bytes = static_cast<uint32_t>(end - std::clamp(header_size, begin, end)),
        .flags = static_cast<uint8_t>((begin == 0 ? first_fragment : 0) | (end == total ? last_fragment : 0)),
        .number = last_number_,
        .msg_seq = rules_.numbers.none(),
        .first_send = now,
        .last_send = now});
}

uint64_t send_queue::mark_lost(uint16_t tail_msg_seq, std::optional<uint64_t> tail_sent, uint64_t margin_ms,
                               uint64_t now) {
    const sequence_space numbers = rules_.numbers;
    uint64_t earliest = 0;
    if (!numbers.holds(tail_msg_seq)) return earliest;
    for (fragment_cb& fragment : in_flight_) {
        // One that left before the tunnel was connected has no number, and the peer will have dropped it.
        const bool numbered = numbers.holds(fragment.msg_seq);
        if (numbered && numbers.distance(fragment.msg_seq, tail_msg_seq) >= rules_.resend_hint_span) break;
        if (numbered && margin_ms != 0 && tail_sent && *tail_sent < fragment.last_send + margin_ms) {
            const uint64_t lost_at = now + fragment.last_send + margin_ms - *tail_sent;
            if (fragment.lost_at == 0 || lost_at < fragment.lost_at) fragment.lost_at = lost_at;
            if (earliest == 0 || fragment.lost_at < earliest) earliest = fragment.lost_at;
            continue;
        }
        fragment.resend_now = true;
    }
    return earliest;
}

bool send_queue::resend_due(uint64_t now, uint32_t timeout_ms) const {
    if (in_flight_.empty()) return false;
    const fragment_cb& oldest = in_flight_.front();
    return oldest.resend_now || (oldest.lost_at != 0 && now >= oldest.lost_at) || now - oldest.last_send >= timeout_ms;
}

send_queue::fragment_cb& send_queue::resend(uint64_t now) {
    std::ranges::rotate(in_flight_, in_flight_.begin() + 1);
    fragment_cb& fragment = in_flight_.back();
    fragment.last_send = now;
    fragment.resend_now = false;
    fragment.lost_at = 0;
    fragment.resent = true;
    ++fragment.sends;
    return fragment;
}

bool send_queue::has_stuck(uint32_t times, uint64_t ms, uint64_t full_acked_sent, uint64_t short_acked_sent,
                           uint64_t now) const {
    return std::ranges::any_of(in_flight_, [&](const fragment_cb& fragment) {
        return fragment.sends >= times && now - fragment.first_send >= ms &&
               fragment.payload.size() == rules_.max_payload && full_acked_sent < fragment.first_send &&
               short_acked_sent > fragment.first_send;
    });
}

bool send_queue::accepts_base(uint16_t base) const {
    const sequence_space numbers = rules_.numbers;
    return numbers.holds(base) && numbers.distance(acked_base_, base) <= numbers.distance(acked_base_, last_number_);
}

bool send_queue::confirms(const queue_ack& ack, uint16_t number) const {
    const uint32_t place = rules_.numbers.distance(acked_base_, number);
    const uint32_t base_place = rules_.numbers.distance(acked_base_, ack.base);
    return place <= base_place || (ack.held & queue_ack::bit(place - base_place)) != 0;
}

void send_queue::remove(std::list<msg_cb>::iterator message) {
    backlog_ -= memory_of(*message);
    messages_.erase(message);
}

}  // namespace jme::p2p

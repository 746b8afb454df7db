/*
 * Simulates, in steps of one millisecond, a call whose sound and video cross one narrow hop,
 * beside an optional download. Media is queued as messages, cut into fragments, sent as the window
 * and the estimator allow, and carried through the hop's queue. What leaves the hop is credited to
 * the receiver at once with a time stamped ahead, while the answer waits until the clock reaches
 * it, then feeds the estimator, resends and retiring. Only the main loop advances the clock that
 * all steps read.
 */
#include "path_model.h"

namespace jme::test {
namespace {

/// What a link adds to the start of a message: its id.
constexpr size_t link_header = 4;

/// A live peer acknowledges at once; the real one gathers five fragments or 90 ms, which the round trip hides.
uint64_t us_of_ms(uint64_t ms) {
    return ms * 1000;
}

}  // namespace

std::vector<call_second> path_model::run(uint32_t seconds) {
    std::vector<call_second> seen;
    const uint64_t end_us = now_us_ + us_of_ms(uint64_t{seconds} * 1000);
    while (now_us_ < end_us) {
        now_us_ += 1000;
        const uint64_t elapsed_s = (now_us_ - start_us_) / 1'000'000;
        // Entries apply in list order and the last one due wins, so they must be sorted by time.
        // Seconds count from construction, so a second run carries on where the first stopped.
        for (const path_shape::change& change : shape_.changes) {
            if (elapsed_s >= change.at_s) hop_kbps_ = change.kbps;
        }
        // Answers due now come first, so that they can open the window for this step's sending;
        // the hop runs last and may already carry what was just sent.
        take_reports();
        make_media();
        while (send_one()) {
        }
        if (shape_.bulk_from_s && elapsed_s >= *shape_.bulk_from_s) run_bulk();
        serve_hop();
        if (now_us_ - second_start_us_ >= 1'000'000) {
            second_.share_kbps = share_kbps_;
            // Until here the field holds bytes: 51,200 of them in the second become 400 kbit/s.
            second_.hop_kbps = second_.hop_kbps * 8 / 1024;
            second_.own_kbps = second_.own_kbps * 8 / 1024;
            seen.push_back(std::exchange(second_, {}));
            second_start_us_ += 1'000'000;
        }
    }
    return seen;
}

uint32_t path_model::queue_age_ms(bool urgent) const {
    const stream& s = urgent ? sound_ : video_;
    return s.messages.empty() ? 0 : static_cast<uint32_t>((now_us_ - s.messages.front().queued_us) / 1000);
}

void path_model::on_bandwidth(uint32_t kbps) {
    // As the link manager shares it: the video takes what the sound leaves of nine tenths, within its range.
    const auto usable = static_cast<int64_t>(p2p::usable_of(kbps));
    // Signed, because the sound may exceed what is usable: 0 less 1 must give the floor of 64,
    // where an unsigned difference would wrap to the ceiling.
    share_kbps_ = static_cast<uint32_t>(std::clamp<int64_t>(usable - sound_kbps_, video_min_kbps, 8192));
}

void path_model::make_media() {
    while (now_us_ >= next_picture_us_) {
        queue(sound_, sound_bytes, false);
        queue(video_, std::max<size_t>(share_kbps_ * 128 / 25, 8), true);
        next_picture_us_ += picture_interval_us;
    }
}

void path_model::queue(stream& s, size_t bytes, bool picture) {
    // Numbers count from the stream's start, so they stay valid when retired entries leave the
    // front of the deque.
    const size_t number = s.base_message + s.messages.size();
    message& m =
        s.messages.emplace_back(message{.queued_us = now_us_, .bytes = bytes + link_header, .picture = picture});
    estimator_->on_message_queued(static_cast<uint32_t>(bytes));
    // At a share of 300 kbit/s a picture is 1536 bytes, 1540 with its id: fragments of 1244 and
    // 296.
    for (size_t cut = 0; cut < m.bytes; cut += max_payload) {
        s.fragments.push_back({.message = number, .bytes = std::min(max_payload, m.bytes - cut), .first = cut == 0});
        ++m.fragments;
    }
}

bool path_model::send_one() {
    return send_from(sound_) || send_from(video_);
}

bool path_model::send_from(stream& s) {
    const uint64_t timeout_us = us_of_ms(estimator_->resend_timeout_ms());
    std::optional<size_t> chosen;
    // The oldest fragment that is known lost or timed out goes before anything new.
    for (size_t n = s.base_fragment; n < s.next_unsent && !chosen; ++n) {
        const fragment& f = fragment_of(s, n);
        if (!f.acked && (f.lost || now_us_ >= f.sent_us + timeout_us)) chosen = n;
    }
    const bool again = chosen.has_value();
    if (!chosen) {
        if (s.next_unsent == s.base_fragment + s.fragments.size()) return false;
        size_t first_unacked = s.base_fragment;
        while (first_unacked < s.next_unsent && fragment_of(s, first_unacked).acked) ++first_unacked;
        // The window spans numbers from the oldest unacknowledged fragment: with 10 still open, 74
        // must wait even if all between are acknowledged.
        if (s.next_unsent - first_unacked >= window) return false;
        chosen = s.next_unsent;
    }
    if (!estimator_->may_send()) return false;
    const size_t number = *chosen;
    if (!again) ++s.next_unsent;
    fragment& f = fragment_of(s, number);
    const auto user_bytes = static_cast<uint32_t>(f.first ? f.bytes - std::min(f.bytes, link_header) : f.bytes);
    estimator_->on_fragment_sent(user_bytes, again);
    // A resend takes a new number too, which lets a report be matched to the one sending it
    // answers.
    msg_seq_ = utp_numbers.after(msg_seq_);
    f.msg_seq = msg_seq_;
    f.sent_us = now_us_;
    f.lost = false;
    ++f.sends;
    const size_t size = f.bytes + frame_overhead;
    estimator_->on_datagram_sent(msg_seq_, size, user_bytes);
    put_on_hop({.bytes = size, .own = true, .urgent = s.urgent, .number = number, .msg_seq = msg_seq_});
    return true;
}

void path_model::put_on_hop(packet p) {
    // At 400 kbit/s and 250 ms this is 12,800 + 3000 = 15,800 bytes.
    const uint64_t limit = uint64_t{hop_kbps_} * 128 * shape_.queue_ms / 1000 + 3000;
    const bool random_loss =
        p.own && shape_.loss > 0 && std::uniform_real_distribution(0.0, 1.0)(random_) < shape_.loss;
    if (random_loss || hop_bytes_ + p.bytes > limit) {
        // Drops and deliveries both answer two delays after the current step, so both answer
        // queues stay sorted by time and their readers need only look at the front.
        const uint64_t known_us = now_us_ + us_of_ms(2 * uint64_t{shape_.delay_ms});
        if (p.own) {
            reports_.push_back({.at_us = known_us, .urgent = p.urgent, .number = p.number, .msg_seq = p.msg_seq});
        } else {
            bulk_acks_.emplace_back(known_us, true);
        }
        return;
    }
    hop_bytes_ += p.bytes;
    hop_.push_back(p);
}

void path_model::serve_hop() {
    hop_credit_ += static_cast<double>(hop_kbps_) * 128 / 1000;
    // An idle hop saves up at most one segment of credit, or it would later release a burst above
    // its rate.
    if (hop_.empty()) hop_credit_ = std::min(hop_credit_, double{bulk_segment});
    while (!hop_.empty() && hop_credit_ >= static_cast<double>(hop_.front().bytes)) {
        const packet p = hop_.front();
        hop_.pop_front();
        hop_bytes_ -= p.bytes;
        hop_credit_ -= static_cast<double>(p.bytes);
        second_.hop_kbps += p.bytes;
        const uint64_t back_us = now_us_ + us_of_ms(2 * uint64_t{shape_.delay_ms});
        if (!p.own) {
            bulk_acks_.emplace_back(back_us, false);
            continue;
        }
        second_.own_kbps += p.bytes;
        arrive(p);
        const uint64_t arrival_us = now_us_ + us_of_ms(shape_.delay_ms);
        const auto peer_us = static_cast<uint32_t>((arrival_us + 77'000'000) & p2p::short_tick_mask);
        // The receiver's time is kept at 1 or more, since 0 in a report means the fragment was
        // lost.
        reports_.push_back({.at_us = back_us,
                            .urgent = p.urgent,
                            .number = p.number,
                            .msg_seq = p.msg_seq,
                            .peer_us = std::max(peer_us, 1U)});
    }
}

/// The receiver delivers each stream's messages whole and in order.
void path_model::arrive(const packet& p) {
    stream& s = stream_of(p.urgent);
    if (p.number < s.base_fragment) return;
    fragment& f = fragment_of(s, p.number);
    // A resend can arrive after the first copy; counting it twice would make the message look
    // whole too early.
    if (f.arrived) return;
    f.arrived = true;
    message& m = message_of(s, f.message);
    if (++m.arrived == m.fragments) m.arrival_us = now_us_ + us_of_ms(shape_.delay_ms);
    deliver(s);
}

void path_model::deliver(stream& s) {
    while (s.next_delivered < s.base_message + s.messages.size()) {
        message& m = message_of(s, s.next_delivered);
        if (m.arrived != m.fragments) return;
        // A message held up by an earlier one takes the later time: whole at 300 ms behind one
        // whole at 420, it is delivered at 420.
        s.delivered_us = std::max(s.delivered_us, m.arrival_us);
        if (m.picture) {
            ++second_.pictures;
            second_.latencies.push_back(static_cast<uint32_t>((s.delivered_us - m.queued_us) / 1000));
        }
        ++s.next_delivered;
    }
}

void path_model::take_reports() {
    while (!reports_.empty() && reports_.front().at_us <= now_us_) {
        const report r = reports_.front();
        reports_.pop_front();
        on_report(r);
    }
}

void path_model::on_report(const report& r) {
    estimator_->on_arrival(r.msg_seq, r.peer_us);
    stream& s = stream_of(r.urgent);
    if (r.number < s.base_fragment) return;
    fragment& f = fragment_of(s, r.number);
    // An answer to an earlier sending must not mark the newer copy lost.
    if (f.acked || f.msg_seq != r.msg_seq) return;
    if (r.peer_us == 0) {
        f.lost = true;
        return;
    }
    acknowledge(s, r.number);
}

void path_model::acknowledge(stream& s, size_t number) {
    fragment& f = fragment_of(s, number);
    f.acked = true;
    message& m = message_of(s, f.message);
    const bool completes = ++m.acked == m.fragments;
    const auto user_bytes = static_cast<uint32_t>(f.first ? f.bytes - std::min(f.bytes, link_header) : f.bytes);
    estimator_->on_fragment_acked(user_bytes, static_cast<uint32_t>((now_us_ - m.queued_us) / 1000), completes);
    retire(s);
}

void path_model::retire(stream& s) {
    while (!s.fragments.empty() && s.fragments.front().acked && s.base_fragment < s.next_unsent) {
        s.fragments.pop_front();
        ++s.base_fragment;
    }
    // Acknowledged is not enough: delivery still looks up its next message by number, which must
    // not fall below the base.
    while (!s.messages.empty() && s.messages.front().acked == s.messages.front().fragments &&
           s.base_message < s.next_delivered) {
        s.messages.pop_front();
        ++s.base_message;
    }
}

void path_model::run_bulk() {
    while (!bulk_acks_.empty() && bulk_acks_.front().first <= now_us_) {
        const bool lost = bulk_acks_.front().second;
        bulk_acks_.pop_front();
        --bulk_in_flight_;
        if (!lost) {
            // It starts slowly, doubling each round trip until its first loss, as TCP does.
            bulk_window_ += bulk_recovery_until_ == 0 ? 1 : 1 / bulk_window_;
        } else if (now_us_ >= bulk_recovery_until_) {
            bulk_window_ = std::max(bulk_window_ / 2, 2.0);
            // Bytes over bytes per millisecond, in microseconds; the added 1 avoids dividing by
            // zero below 8 kbit/s.
            const uint64_t queue_us = hop_bytes_ * 1000 / (uint64_t{hop_kbps_} * 128 / 1000 + 1);
            // Losses reported before this moment count as the same event and do not halve the
            // window again; a value other than zero also ends the doubling.
            bulk_recovery_until_ = now_us_ + us_of_ms(2 * uint64_t{shape_.delay_ms}) + queue_us;
        }
    }
    while (bulk_in_flight_ < static_cast<uint32_t>(bulk_window_)) {
        ++bulk_in_flight_;
        // A dropped segment is answered as well, so the count in flight always comes down again.
        put_on_hop({.bytes = bulk_segment, .own = false});
    }
}

}  // namespace jme::test

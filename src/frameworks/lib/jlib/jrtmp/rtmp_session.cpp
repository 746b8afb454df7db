/*
 * Drives one RTMP conversation through its states. `receive` feeds incoming bytes first to the
 * handshake and then to the chunk reader, whose messages go to `on_msg`, while everything to be
 * sent collects in `output_`. Outgoing media must first be admitted by the rate control, which
 * judges the session's queue together with what the system still holds. `expired` and
 * `detect_inet` do the timed work and take the current tick from their caller. Listener callbacks
 * may call back into the session, so state is settled before they run.
 */
#include "jrtmp/rtmp_session.h"

#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_mod");

namespace jme {
namespace {

/// Replies cannot be discarded as media is. This much of them beyond the media's own limit ends the connection.
constexpr int64_t reply_headroom = 1 << 20;

/// Asking the system for every message would cost about as much as sending it.
constexpr uint32_t on_the_way_refresh_ms = 20;

constexpr uint32_t default_setup_timeout_ms = 10'000;
constexpr uint32_t default_idle_timeout_ms = 60'000;

// Zero and negative settings select the fallback.
uint32_t milliseconds(int32_t value, uint32_t fallback) {
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

}  // namespace

// `state_` and `opened_` are set through `is_server()`, which reads `type_`, so `type_` must stay
// declared before them, as `started_` must before `last_input_`.
rtmp_session::rtmp_session(const rtmp_params& params, listener& owner, rtmp_conn_type type, rtmp_url_info url_info,
                           rtmp_held_budget* budget)
    : owner_(owner),
      type_(type),
      swf_url_(params.swf_url),
      url_info_(std::move(url_info)),
      state_(is_server() ? rtmp_state::awaiting_c1 : rtmp_state::awaiting_s1),
      opened_(!is_server()),
      input_(budget),
      rate_(params),
      setup_timeout_ms_(milliseconds(params.setup_timeout_ms, default_setup_timeout_ms)),
      idle_timeout_ms_(milliseconds(params.idle_timeout_ms, default_idle_timeout_ms)),
      started_(tick_ms32()),
      last_input_(started_) {
    if (is_server()) return;
    byte_vector greeting;
    byte_writer out(greeting);
    handshake_->build_c0c1(out);
    output_.append_raw(std::move(greeting));
}

rtmp_step rtmp_session::receive(byte_span bytes) {
    last_input_ = tick_ms32();
    pinged_ = false;
    rx_total_ += static_cast<uint32_t>(bytes.size());
    bytes_since_ack_ += static_cast<uint32_t>(bytes.size());

    byte_reader in(bytes);
    if (const rtmp_step step = shake_hands(in); step != rtmp_step::going) return step;

    // What exceeds the window counts towards the next acknowledgement: 2,600,000 bytes against a
    // window of 2,500,000 leave 100,000. At most one is sent per call.
    if (window_ack_size_ != 0 && bytes_since_ack_ >= window_ack_size_) {
        send_ack();
        bytes_since_ack_ -= window_ack_size_;
    }
    while (const auto msg = input_.get_msg(in)) {
        if (const rtmp_step step = on_msg(*msg); step != rtmp_step::going) return step;
    }
    // The backlog is checked last, because handling the messages is what queues replies.
    return in.ok() && !peer_is_deaf() ? rtmp_step::going : rtmp_step::failed;
}

// Not a pure query: it may queue a ping. The unsigned differences stay right when the tick counter
// wraps. Setup is timed from the start, so a peer cannot prolong it by sending a little now and
// then.
bool rtmp_session::expired(uint32_t now) {
    if (in_setup()) return now - started_ >= setup_timeout_ms_;
    if (state_ == rtmp_state::stream_deleted || state_ == rtmp_state::refused) {
        return now - farewell_ >= setup_timeout_ms_;
    }
    const uint32_t quiet = quiet_ms(now);
    if (quiet >= idle_timeout_ms_) return true;
    const bool publishes = is_server() && state_ == rtmp_state::publishing;
    // With an idle timeout of 60,000 ms, a server asks a publisher after 1,000 ms and other peers
    // are asked after 30,000.
    const uint32_t ping_after =
        publishes ? std::min(idle_timeout_ms_ / 2, rtmp_publisher_ping_ms) : idle_timeout_ms_ / 2;
    if (quiet >= ping_after && !pinged_) {
        pinged_ = true;
        send_user_ctl(user_event::ping_request, {now});
    }
    return false;
}

/// Leaves bytes in `in` only once the handshake is over.
rtmp_step rtmp_session::shake_hands(byte_reader& in) {
    while (in_handshake() && !in.empty()) {
        const bool greeting = state_ == rtmp_state::awaiting_c1 || state_ == rtmp_state::awaiting_s1;
        const size_t size = greeting ? handshakes::greeting_size : handshakes::block_size;
        // Takes no more than the piece lacks, since the bytes behind it may already belong to the
        // next piece or the first message.
        byte_writer(handshake_piece_).put(in.take(std::min(size - handshake_piece_.size(), in.remaining())));
        if (handshake_piece_.size() < size) break;
        // The member is emptied before the call, ready for the next piece, while the temporary
        // keeps the bytes alive until the call returns.
        if (const rtmp_step step = on_handshake_piece(std::exchange(handshake_piece_, {})); step != rtmp_step::going) {
            return step;
        }
    }
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_handshake_piece(byte_span piece) {
    byte_vector reply;
    byte_writer out(reply);
    switch (state_) {
        case rtmp_state::awaiting_s1:
            if (!handshake_->update_s0s1(piece)) return rtmp_step::failed;
            state_ = rtmp_state::awaiting_s2;
            return rtmp_step::going;
        case rtmp_state::awaiting_s2:
            handshake_->build_c2(out);
            handshake_.reset();
            output_.append_raw(std::move(reply));
            return send_connect();
        case rtmp_state::awaiting_c1:
            if (!handshake_->update_c0c1(piece)) return rtmp_step::failed;
            // The server's greeting and its echo go out together, without waiting for C2.
            handshake_->build_s0s1(out);
            handshake_->build_s2(out);
            output_.append_raw(std::move(reply));
            state_ = rtmp_state::awaiting_c2;
            return rtmp_step::going;
        default:
            handshake_.reset();
            state_ = rtmp_state::handshake_done;
            return rtmp_step::going;
    }
}

bool rtmp_session::peer_is_deaf() const {
    // Only the control lane counts, as media is limited by the rate control. The sizes differ in
    // signedness, hence the library comparison.
    if (std::cmp_less_equal(output_.control_size(), rate_.max_left_bytes() + reply_headroom)) return false;
    JME_ERR("rtmp__ctl_append_msg() failed with %zu bytes of replies that the peer does not read.",
            output_.control_size());
    return true;
}

int rtmp_session::send_media(bool is_audio, rtmp_payload data, uint32_t timestamp) {
    return queue_media(is_audio, data, timestamp, nullptr);
}

int rtmp_session::send_media(bool is_audio, const rtmp_shared_payload& data, uint32_t timestamp) {
    return queue_media(is_audio, data.payload(), timestamp, &data);
}

// Returns 0 also for media that was discarded or came while the session takes none. After a
// refused overload notice it returns -1, even if the message has been queued.
int rtmp_session::queue_media(bool is_audio, rtmp_payload data, uint32_t timestamp, const rtmp_shared_payload* shared) {
    if (data.size() == 0 || data.size() > rtmp_max_msg_size) {
        JME_ERR("rtmp_send_media(is_audio[%d], len[%zu], ts[%u]) failed with invalid param.", is_audio, data.size(),
                timestamp);
        return -1;
    }
    if (!takes_media()) {
        JME_WARN("rtmp_send_media(is_audio[%d], len[%zu], ts[%u]) RTMP %s hold on a moment for %s.", is_audio,
                 data.size(), timestamp, is_server() ? "server" : "client", is_server() ? "play" : "publish");
        return 0;
    }

    using enum rtmp_rate_control::admission;
    // Before the first message, the measuring starts from what really has gone.
    const int64_t room = rate_.measuring() ? rate_.quiet_room(data.size()) - static_cast<int64_t>(output_.size()) : 0;
    // A negative room becomes 0, so that the cast cannot turn it into a huge one and the reading
    // does not settle for a loose upper bound.
    const auto admission =
        rate_.admit(queue_reading(tick_ms32(), static_cast<size_t>(std::max<int64_t>(room, 0))), data.size());
    const bool discarded = admission == discard || admission == discard_and_warn;
    if (!discarded) {
        const rtmp_msg_header header{.type = is_audio ? rtmp_msg_type::audio : rtmp_msg_type::video,
                                     .timestamp = timestamp,
                                     .msg_stream_id = stream_id_,
                                     .chunk_stream_id = is_audio ? audio_chunks : video_chunks};
        shared ? output_.append_msg(header, *shared) : output_.append_msg(header, data);
    }
    if (admission == accept) return 0;

    // A counter rather than a flag, because the user may send media from within the callback and
    // so nest these notices.
    ++overload_notices_under_way_;
    const bool warns = admission == accept_and_warn || admission == discard_and_warn;
    bool heard = !warns || owner_.on_req({"ctrl", "overload_warn"});
    // Reported only if the warning, where there was one, was accepted.
    if (heard && discarded) heard = owner_.on_req({"ctrl", "overload_discard"});
    --overload_notices_under_way_;
    if (heard) return 0;
    rate_.set_overloaded(false);
    JME_ERR("rtmp_send_media(is_audio[%d], len[%zu], ts[%u]) failed when callback on_req(ctrl, overload).", is_audio,
            data.size(), timestamp);
    return -1;
}

void rtmp_session::detect_inet(uint32_t now) {
    // An "overload_remove" that overtook its warning would leave the user waiting for good.
    if (overload_notices_under_way_ > 0 || !rate_check_is_due(now)) return;

    const auto [new_rate, overload_over] = rate_.check(queue_reading(now, 0));
    if (new_rate) {
        const json_ptr params = json_create_object();
        json_create_int(params.get(), "kbps", new_rate->kbps);
        json_create_int(params.get(), "video_in_second", new_rate->video_in_second);
        if (!owner_.on_req({"ctrl", "mbw", params.get()})) {
            JME_ERR("rtmp__conn_detect_inet(end_tick[%u]) failed when on_req(mbw).", now);
        }
    }
    if (overload_over && !owner_.on_req({"ctrl", "overload_remove"})) {
        // The user has not accepted the end of the overload, so the mark is restored.
        rate_.set_overloaded(true);
        JME_ERR("rtmp__conn_detect_inet(end_tick[%u]) failed when callback on_req(ctrl, overload_removed).", now);
    }
}

/// The system's buffers hold megabytes for a peer that reads slowly, so what they hold counts as waiting, and only
/// what has left them as sent. A figure that cannot exceed `enough` changes no decision, and may be its upper bound.
rtmp_rate_control::reading rtmp_session::queue_reading(uint32_t now, size_t enough) {
    // The limit keeps `total_sent - held` from wrapping. With 1,000 bytes queued, 50,000 sent and
    // 8,000 held, 9,000 count as waiting and 42,000 as sent.
    const size_t held = std::min<uint64_t>(on_the_way(now, enough), output_.total_sent());
    return {.now = now, .left = static_cast<int64_t>(output_.size() + held), .total_sent = output_.total_sent() - held};
}

size_t rtmp_session::on_the_way(uint32_t now, size_t enough) {
    // If the system held 6,000 bytes when 50,000 had been sent, then at 53,000 it can hold at most
    // 9,000. With `enough` at 10,000 that will do, and the system is not asked.
    const uint64_t at_most = on_the_way_ + (output_.total_sent() - sent_when_asked_);
    if (at_most <= enough) return static_cast<size_t>(at_most);
    if (!asked_at_ || now - *asked_at_ >= on_the_way_refresh_ms) {
        on_the_way_ = owner_.held_on_the_way();
        sent_when_asked_ = output_.total_sent();
        asked_at_ = now;
    }
    // Between refreshes this is the last answer, without what has been sent since.
    return on_the_way_;
}

}  // namespace jme

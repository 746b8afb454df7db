// The message layer: protocol control, media, aggregates, and the way from a command's name to its handler.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"
#include "jrtmp/rtmp_session.h"

// Received messages enter through on_msg, which picks a handler by type and reports a step: going
// to carry on, ended when the peer is finished, failed on bad input or a refusal by the owner. An
// aggregate is taken apart and its parts go back through on_msg, so they meet the same checks as
// whole messages. Commands of both AMF versions meet in on_command, which looks the name up in one
// table. Whatever is sent goes through send_control or send_amf into output_, whose chunk size
// must change in step with what the peer has been told.
JME_LOG_TAG("lib.jlib.jrtmp.rtmp_msg");

namespace jme {
namespace {

constexpr uint8_t dynamic_bandwidth_limit = 2;

/// Commands that players and publishers send as a matter of course, and that need no answer from us.
constexpr std::string_view ignored_commands[] = {"Call",        "play2",           "receiveAudio", "receiveVideo",
                                                 "seek",        "pause",           "onBWDone",     "FCPublish",
                                                 "FCUnpublish", "releaseStream",   "FCSubscribe",  "FCUnsubscribe",
                                                 "_checkbw",    "getStreamLength", "onFCPublish",  "onFCUnpublish"};

// Big-endian, as the protocol control payloads need: word(4096) gives the bytes 00 00 10 00.
byte_vector word(uint32_t value) {
    byte_vector bytes;
    byte_writer(bytes).be32(value);
    return bytes;
}

/// The tags inside an aggregate are laid out as in an FLV file.
rtmp_recv_msg read_sub_message(byte_reader& in) {
    rtmp_recv_msg msg;
    msg.type = static_cast<rtmp_msg_type>(in.u8());
    const uint32_t length = in.be24();
    msg.timestamp = in.be24();
    // This byte holds the upper bits of an FLV timestamp. Without it only the low 24 bits are
    // known, so on_aggregate compares these times through difference_24.
    in.skip(1);
    msg.msg_stream_id = in.be24();
    msg.data = in.take(length);
    // Each tag is followed by its size in four bytes. Taking the minimum lets the last tag come
    // without that field, or with part of it, and still count as whole.
    in.skip(std::min(sizeof(uint32_t), in.remaining()));
    return msg;
}

/// `a - b` for times of which only the low 24 bits are known.
int32_t difference_24(uint32_t a, uint32_t b) {
    // The left shift drops all above 24 bits and the signed shift back restores the sign, so a
    // wrapped clock gives a small step: a = 5 and b = 0xFFFFFE give 7, while a = 10 and b = 30
    // give -20.
    return static_cast<int32_t>((a - b) << 8) >> 8;
}

}  // namespace

rtmp_step rtmp_session::on_msg(const rtmp_recv_msg& msg) {
    if (peer_is_deaf()) return rtmp_step::failed;
    switch (msg.type) {
        using enum rtmp_msg_type;
        case set_chunk_size:
        case window_ack_size:
        case set_peer_bandwidth: return on_protocol_control(msg);
        case user_control: return on_user_ctl(msg.data);
        case audio:
        case video: return on_media(msg);
        case amf0_command: return on_command(amf0_buf2tree(msg.data));
        case amf3_command: return on_command(amf3_buf2tree(msg.data));
        case aggregate: return on_aggregate(msg);
        // These are accepted without effect, whereas a type that the switch does not know fails.
        case abort:
        case acknowledgement:
        case amf0_data:
        case amf3_data:
        case amf0_shared_object:
        case amf3_shared_object: return rtmp_step::going;
    }
    // The type is cast from a number on the wire, so a value without an enumerator passes the
    // switch and ends up here.
    JME_ERR("rtmp__ctl_on_msg() failed with meet un-support msg type[%d].", static_cast<int>(msg.type));
    return rtmp_step::failed;
}

rtmp_step rtmp_session::on_protocol_control(const rtmp_recv_msg& msg) {
    byte_reader in(msg.data);
    const uint32_t size = in.be32();
    if (msg.type == rtmp_msg_type::set_peer_bandwidth) in.skip(sizeof dynamic_bandwidth_limit);
    // The payload must fit exactly, four bytes or five for set_peer_bandwidth: ok() catches one
    // that is too short, empty() one that is too long.
    if (!in.ok() || !in.empty()) {
        JME_ERR("rtmp__ctl_on_msg(type[%d]) failed with error data len[%zu].", static_cast<int>(msg.type),
                msg.data.size());
        return rtmp_step::failed;
    }

    if (msg.type == rtmp_msg_type::set_peer_bandwidth) {
        // The peer's limit is answered by announcing a window of the same size. The limit type was
        // skipped above, so each kind gets this answer.
        send_win_ack_size(size);
    } else if (msg.type == rtmp_msg_type::window_ack_size) {
        window_ack_size_ = size;
        bytes_since_ack_ = 0;
    } else if (size != 0) {
        // Applies to what is read from the peer; send_set_chunk_size handles the other direction.
        // A size of 0 is kept out because such chunks could carry no payload.
        input_.set_chunk_size(size);
    } else {
        JME_ERR("rtmp__msg_on_set_chunk_size() failed with chunk size 0.");
        return rtmp_step::failed;
    }
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_user_ctl(byte_span data) {
    byte_reader in(data);
    const auto event = static_cast<user_event>(in.be16());
    const uint32_t event_data = in.be32();
    // This event has a second word, so it takes ten bytes where the others take six.
    if (event == user_event::set_buffer_length) in.skip(sizeof(uint32_t));
    if (!in.ok() || !in.empty()) {
        JME_ERR("rtmp__ctl_on_user_ctl() failed with evt_type[%d] meet error data len[%zu].", static_cast<int>(event),
                data.size());
        return rtmp_step::failed;
    }

    switch (event) {
        case user_event::stream_eof: return rtmp_step::ended;
        // The number goes back unchanged, so that the peer can match the answer to its ping.
        case user_event::ping_request: send_user_ctl(user_event::ping_response, {event_data}); break;
        case user_event::stream_begin:
        case user_event::stream_dry:
        case user_event::set_buffer_length:
        case user_event::stream_is_recorded:
        case user_event::ping_response: break;
        // An unknown event of the right length is only logged, and the session goes on.
        default: JME_ERR("rtmp__ctl_on_user_ctl() failed with un-support event type[%d].", static_cast<int>(event));
    }
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_media(const rtmp_recv_msg& msg) {
    const bool is_audio = msg.type == rtmp_msg_type::audio;
    // Media flows towards a server while its client publishes, and towards a client while it
    // plays. In any other state it is dropped without an error.
    const bool receiving = state_ == (is_server() ? rtmp_state::publishing : rtmp_state::playing);
    if (!receiving || (is_audio && msg.data.empty()) || owner_.on_data(msg)) return rtmp_step::going;
    JME_ERR("rtmp__ctl_on_%s() failed when invoke events.on_data().", is_audio ? "audio" : "video");
    return rtmp_step::failed;
}

rtmp_step rtmp_session::on_aggregate(const rtmp_recv_msg& aggregate) {
    std::optional<uint32_t> first_timestamp;
    for (byte_reader in(aggregate.data); !in.empty();) {
        rtmp_recv_msg msg = read_sub_message(in);
        // on_msg would call this function again for a nested aggregate, so refusing one keeps the
        // recursion to a single level.
        if (!in.ok() || msg.type == rtmp_msg_type::aggregate) {
            JME_ERR("rtmp__ctl_on_aggregate() failed with a sub-message that is %s.", in.ok() ? "nested" : "cut short");
            return rtmp_step::failed;
        }
        if (!first_timestamp) first_timestamp = msg.timestamp;
        // The first part takes the aggregate's own time and the others keep their distance from
        // it: with the aggregate at 5000 and parts at 100 and 140, they become 5000 and 5040.
        msg.timestamp = aggregate.timestamp + static_cast<uint32_t>(difference_24(msg.timestamp, *first_timestamp));
        if (on_msg(msg) != rtmp_step::going) {
            JME_ERR("rtmp__ctl_on_aggregate() failed when invoke rtmp__ctl_on_msg().");
            return rtmp_step::failed;
        }
    }
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_command(const std::optional<amf_root>& command) {
    struct handler {
        std::string_view name;
        rtmp_step (rtmp_session::*run)(const amf_root&);
        bool server_only = false;
    };
    static constexpr handler handlers[] = {
        {"connect", &rtmp_session::on_connect, true},
        {"createStream", &rtmp_session::on_create_stream, true},
        {"play", &rtmp_session::on_play, true},
        {"publish", &rtmp_session::on_publish, true},
        {"deleteStream", &rtmp_session::on_delete_stream, true},
        {"_result", &rtmp_session::on_result},
        {"_error", &rtmp_session::on_error},
        {"onStatus", &rtmp_session::on_status},
        {"ctrl", &rtmp_session::on_ctrl},
    };

    // A body that could not be parsed arrives as nullopt and fails in the same way as one without
    // a name.
    const auto name = command ? amf_get_str(amf_get_kchild(*command, 1)) : std::nullopt;
    if (!name) {
        JME_ERR("rtmp__ctl_on_amf0_cmd() failed with get amf tree info.");
        return rtmp_step::failed;
    }
    // Stands before the test for a refused peer, so that such a peer can still end the session.
    if (name == "closeStream") return rtmp_step::ended;
    // What a refused peer says while its answer is on the way changes nothing.
    if (state_ == rtmp_state::refused) return rtmp_step::going;

    const handler* found = std::ranges::find(handlers, *name, &handler::name);
    if (found == std::end(handlers)) {
        // A name in neither list is logged but does no harm to the session. It is escaped because
        // the peer chose its text.
        if (std::ranges::count(ignored_commands, *name) == 0) {
            JME_WARN("rtmp__ctl_on_amf0_cmd() meet un-recognized cmd [%s].", json_escape(*name).c_str());
        }
        return rtmp_step::going;
    }
    if (found->server_only && !is_server()) {
        // Some servers take their leave with "deleteStream".
        JME_WARN("rtmp__ctl_on_amf0_cmd() meet cmd [%.*s] from a server.", JME_SV(*name));
        return rtmp_step::ended;
    }
    return (this->*found->run)(*command);
}

void rtmp_session::send_control(rtmp_msg_type type, const byte_vector& payload, uint32_t timestamp) {
    output_.append_msg({.type = type, .timestamp = timestamp, .chunk_stream_id = control_chunks}, {payload});
}

void rtmp_session::send_ack() {
    // The remainder keeps the time below rtmp_extended_timestamp, however long the system's clock
    // has run.
    send_control(rtmp_msg_type::acknowledgement, word(rx_total_), tick_ms32() % rtmp_extended_timestamp);
}

void rtmp_session::send_user_ctl(user_event event, std::initializer_list<uint32_t> words) {
    byte_vector payload;
    byte_writer out(payload);
    out.be16(static_cast<uint16_t>(event));
    for (const uint32_t value : words) out.be32(value);
    send_control(rtmp_msg_type::user_control, payload);
}

void rtmp_session::send_set_chunk_size(uint32_t size) {
    // The order matters: the announcement must itself be cut to the old size, which the peer still
    // expects, and only what follows it may use the new one.
    send_control(rtmp_msg_type::set_chunk_size, word(size));
    output_.set_chunk_size(size);
}

void rtmp_session::send_win_ack_size(uint32_t size) {
    send_control(rtmp_msg_type::window_ack_size, word(size));
    window_ack_size_ = size;
}

void rtmp_session::send_set_peer_bw(uint32_t size) {
    byte_vector payload = word(size);
    // The limit type makes this the five-byte payload that on_protocol_control expects for the
    // same message.
    payload.push_back(dynamic_bandwidth_limit);
    send_control(rtmp_msg_type::set_peer_bandwidth, payload);
}

bool rtmp_session::send_amf(const amf_root& values, chunk_stream chunks, uint32_t msg_stream_id, rtmp_msg_type type) {
    const auto payload = amf0_tree2buf(values);
    // Nothing has been queued when this returns false, whether the values could not be encoded or
    // came out too large.
    if (!payload || payload->size() > rtmp_max_msg_size) return false;
    output_.append_msg({.type = type, .msg_stream_id = msg_stream_id, .chunk_stream_id = chunks}, {*payload});
    return true;
}

}  // namespace jme

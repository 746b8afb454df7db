// The records that the RTMP library and its user exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/json/json.h"

namespace jme {

class rtmp_conn;

enum class rtmp_conn_type { play = 1, publish_live = 2, publish_record = 3, server = 5 };

enum class rtmp_state {
    awaiting_c1 = 0,  ///< where a server starts
    awaiting_s1 = 1,  ///< where a client starts, and stays until its server first answers
    awaiting_s2 = 2,
    awaiting_c2 = 3,
    handshake_done = 4,
    connect_sent = 5,
    connect_answered = 6,
    create_stream_sent = 7,
    create_stream_answered = 8,
    playing = 9,
    play_completed = 11,
    publishing = 12,
    stream_deleted = 13,  ///< the peer hangs up, or has its setup time to do so
    refused = 14,         ///< play or publish refused; the connection ends once its answer has gone
};

enum class rtmp_msg_type : uint8_t {
    set_chunk_size = 1,
    abort = 2,
    acknowledgement = 3,
    user_control = 4,
    window_ack_size = 5,
    set_peer_bandwidth = 6,
    audio = 8,
    video = 9,
    amf3_data = 15,
    amf3_shared_object = 16,
    amf3_command = 17,
    amf0_data = 18,
    amf0_shared_object = 19,
    amf0_command = 20,
    aggregate = 22,
};

/// What chunk headers say about a message, apart from its length.
struct rtmp_msg_header {
    rtmp_msg_type type{};
    uint32_t timestamp = 0;  ///< milliseconds; wraps
    uint32_t msg_stream_id = 0;
    uint32_t chunk_stream_id = 0;
};

/// A received message. Its data is only lent, for the length of the call that hands it over.
struct rtmp_recv_msg : rtmp_msg_header {
    byte_span data;
};

/// The body of a message to send, in two pieces so that a frame need not be copied to put its tag header before it.
struct rtmp_payload {
    byte_span head;
    byte_span rest;

    size_t size() const { return head.size() + rest.size(); }
};

/// A request to the user, or a control to send. It owns nothing.
///
///     "close"                                 the library ended a connection that the user knows
///     "open"  "play", "publish"   {url}       a peer of the server asks for a stream; non-zero refuses it
///     "ctrl"  "mbw"               {kbps, video_in_second}     the rate that the connection can carry
///     "ctrl"  "overload_warn", "overload_discard", "overload_remove"
///     "ctrl"  any name            any members the peer's private "ctrl" command
struct rtmp_req_params {
    std::string_view type;
    std::string_view sub_type;
    const json_node* params = nullptr;
};

/// A module's settings. A number left at 0 takes the default that its comment gives.
struct rtmp_params {
    int32_t port = 0;                 ///< none: the module is a client only
    int32_t max_counts = 0;           ///< 1,024 sockets
    int32_t min_video_in_second = 0;  ///< 3; more seconds than this in the send queue...
    int32_t max_video_in_second = 0;  ///< accepted, but without effect
    int32_t min_left_bytes = 0;       ///< 65,536; ...and more bytes than this are congestion
    int32_t max_left_bytes = 0;       ///< 524,288; media is discarded while more is queued
    int32_t min_kbps = 0;             ///< 100
    int32_t max_kbps = 0;             ///< 2,048
    int32_t init_kbps = 0;            ///< 300
    int32_t setup_timeout_ms = 0;     ///< 10,000; from the connection to the start of its stream
    int32_t idle_timeout_ms = 0;      ///< 60,000; how long a peer in a stream may say nothing, asked to ping at half
    int32_t max_held_bytes = 0;       ///< 64 MiB; of unfinished messages from all the module's peers together
    std::string swf_url;              ///< what a playing client names as its player file

    /// Both are required, and run with the module unlocked. A non-zero result of `on_data` ends the connection.
    std::function<int(rtmp_conn&, const rtmp_recv_msg&)> on_data;
    std::function<int(rtmp_conn&, const rtmp_req_params&)> on_req;
};

}  // namespace jme

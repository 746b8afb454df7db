// One side of an RTMP conversation, from the handshake to the last message: bytes in, bytes and requests out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jrtmp/amf0.h"
#include "jrtmp/rtmp_chunk.h"
#include "jrtmp/rtmp_handshake.h"
#include "jrtmp/rtmp_rate.h"
#include "jrtmp/rtmp_types.h"
#include "jrtmp/rtmp_url.h"

namespace jme {

/// A publisher that pauses sends no media but still answers a ping, which one that has lost its link cannot: a server
/// asks its publishers after this much silence, so that silence for `rtmp_publisher_lost_after_ms` means a lost link.
inline constexpr uint32_t rtmp_publisher_ping_ms = 1'000;
inline constexpr uint32_t rtmp_publisher_lost_after_ms = 3'000;

/// The maker's name, as both sides give it when they connect.
inline constexpr const char* rtmp_developer = "Tavrelon";

/// How a step left the conversation. After `ended` or `failed` the session takes no more input.
enum class rtmp_step { going = 0, ended = 1, failed = -1 };

enum rtmp_ctrl_error {
    rtmp_ctrl_invalid = -1,
    rtmp_ctrl_bad_member = -2,  ///< a name or value that the peer could not read
    rtmp_ctrl_not_queued = -4,  ///< during the handshake, or to a peer that has long stopped reading
};

/// Has no socket and no lock; its connection supplies both.
class rtmp_session {
public:
    /// False means refused, or that the connection went meanwhile. During a call anything but `receive` may be called.
    class listener {
    public:
        virtual bool on_data(const rtmp_recv_msg& msg) = 0;
        virtual bool on_req(const rtmp_req_params& request) = 0;

        /// What has been sent and still waits on the way to the peer, outside the session's own queue. It asks the
        /// system, which costs about as much as a small send.
        virtual size_t held_on_the_way() const { return 0; }

    protected:
        ~listener() = default;
    };

    /// A client queues its greeting at once; a server needs no URL. The readers of a module share `budget`.
    rtmp_session(const rtmp_params& params, listener& owner, rtmp_conn_type type, rtmp_url_info url_info = {},
                 rtmp_held_budget* budget = nullptr);

    rtmp_state state() const { return state_; }
    const rtmp_url_info& url_info() const { return url_info_; }
    rtmp_send_queue& output() { return output_; }
    rtmp_rate_control& rate() { return rate_; }
    const rtmp_rate_control& rate() const { return rate_; }

    /// Whether the user knows of the connection: a client's always, a server's once it has accepted "open".
    bool opened() const { return opened_; }
    bool is_server() const { return type_ == rtmp_conn_type::server; }
    bool in_setup() const { return state_ < rtmp_state::playing; }
    bool takes_media() const { return state_ == (is_server() ? rtmp_state::playing : rtmp_state::publishing); }
    /// Refused, and the answer has gone: the peer is to hear the end of the stream, and to hang up.
    bool answered_refusal() const { return state_ == rtmp_state::refused && output_.empty(); }

    rtmp_step receive(byte_span bytes);

    /// How long the peer has said nothing.
    uint32_t quiet_ms(uint32_t now) const { return now - last_input_; }

    /// Whether the peer has had its time: to start a stream, or in one to say anything at all. A peer that has been
    /// quiet for half of that is asked for a ping, which players and servers answer; a publisher of ours is asked once
    /// it has been quiet for `rtmp_publisher_ping_ms`.
    bool expired(uint32_t now);

    /// See the `rtmp_` operations of the same names.
    int send_media(bool is_audio, rtmp_payload data, uint32_t timestamp);
    int send_media(bool is_audio, const rtmp_shared_payload& data, uint32_t timestamp);
    int send_ctrl(const rtmp_req_params& request);
    int close_stream(double duration, double bytes);

    /// The rate check, which may raise "mbw" and "overload_remove".
    bool rate_check_is_due(uint32_t now) { return rate_.check_is_due(queue_reading(now, unbounded)); }
    void detect_inet(uint32_t now);

private:
    enum class user_event : uint16_t {
        stream_begin = 0,
        stream_eof = 1,
        stream_dry = 2,
        set_buffer_length = 3,
        stream_is_recorded = 4,
        ping_request = 6,
        ping_response = 7,
    };
    enum chunk_stream : uint32_t {
        control_chunks = 2,
        command_chunks = 3,
        video_chunks = 4,  ///< a server's status messages too
        play_status_chunks = 5,
        play_chunks = 8,
        audio_chunks = 16,
    };

    bool in_handshake() const { return state_ < rtmp_state::handshake_done; }
    bool peer_is_deaf() const;
    /// Whether the connect or its answer in `properties` comes from an engine of ours.
    static bool is_ours(const amf_node* properties);
    /// With `shared`, whose payload is `data`, the queue refers to the chunks that it shares with other sessions.
    int queue_media(bool is_audio, rtmp_payload data, uint32_t timestamp, const rtmp_shared_payload* shared);
    static constexpr size_t unbounded = SIZE_MAX;
    rtmp_rate_control::reading queue_reading(uint32_t now, size_t enough);
    size_t on_the_way(uint32_t now, size_t enough);

    // rtmp_session.cpp
    rtmp_step shake_hands(byte_reader& in);
    rtmp_step on_handshake_piece(byte_span piece);

    // rtmp_messages.cpp: what both sides understand and send.
    rtmp_step on_msg(const rtmp_recv_msg& msg);
    rtmp_step on_protocol_control(const rtmp_recv_msg& msg);
    rtmp_step on_user_ctl(byte_span data);
    rtmp_step on_media(const rtmp_recv_msg& msg);
    rtmp_step on_aggregate(const rtmp_recv_msg& aggregate);
    rtmp_step on_command(const std::optional<amf_root>& command);
    void send_control(rtmp_msg_type type, const byte_vector& payload, uint32_t timestamp = 0);
    void send_ack();
    void send_user_ctl(user_event event, std::initializer_list<uint32_t> words);
    void send_set_chunk_size(uint32_t size);
    void send_win_ack_size(uint32_t size);
    void send_set_peer_bw(uint32_t size);
    bool send_amf(const amf_root& values, chunk_stream chunks = command_chunks, uint32_t msg_stream_id = 0,
                  rtmp_msg_type type = rtmp_msg_type::amf0_command);

    // rtmp_client_commands.cpp
    rtmp_step send_connect();
    rtmp_step start_stream(const amf_root& result);
    rtmp_step on_result(const amf_root& command);
    rtmp_step on_error(const amf_root& command);
    rtmp_step on_status(const amf_root& command);

    // rtmp_server_commands.cpp
    rtmp_step on_connect(const amf_root& command);
    rtmp_step on_create_stream(const amf_root& command);
    rtmp_step on_play(const amf_root& command);
    rtmp_step on_publish(const amf_root& command);
    rtmp_step on_delete_stream(const amf_root& command);
    bool take_stream_name(const amf_root& command);
    void send_status(const char* level, const char* code, const std::string& description, amf_members further);
    bool open(const char* purpose);

    // rtmp_ctrl_command.cpp
    rtmp_step on_ctrl(const amf_root& command);

    listener& owner_;
    const rtmp_conn_type type_;
    const std::string swf_url_;
    rtmp_url_info url_info_;
    rtmp_state state_;
    bool opened_;
    uint32_t stream_id_ = 1;  ///< the message stream of the media: a server gives out 1, a client uses what it is given

    std::unique_ptr<handshakes> handshake_ = std::make_unique<handshakes>();  ///< until it is over: a block and more
    byte_vector handshake_piece_;
    rtmp_chunk_reader input_;
    rtmp_send_queue output_;
    rtmp_rate_control rate_;
    int overload_notices_under_way_ = 0;

    // The system's last answer on what it holds, which can since have grown by what has been sent, and no more.
    size_t on_the_way_ = 0;
    uint64_t sent_when_asked_ = 0;
    std::optional<uint32_t> asked_at_;

    const uint32_t setup_timeout_ms_;
    const uint32_t idle_timeout_ms_;
    const uint32_t started_;
    uint32_t last_input_;
    uint32_t farewell_ = 0;         ///< when the peer deleted its stream, or was refused
    bool pinged_ = false;           ///< in this quiet stretch
    bool peer_takes_ctrl_ = false;  ///< the peer gave our maker's name when it connected or answered

    uint32_t rx_total_ = 0;
    uint32_t bytes_since_ack_ = 0;
    uint32_t window_ack_size_ = 0;  ///< 0 until either side asks for acknowledgements
};

}  // namespace jme

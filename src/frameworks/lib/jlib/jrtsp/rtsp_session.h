// The inside of a session: it joins a dialog to its sockets, to its user and, in a tunnel, to the other half.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "jcore/net/netx_resolver.h"

#include "jrtsp/rtsp_input.h"
#include "jrtsp/rtsp_on_msg.h"
#include "jrtsp/rtsp_sockets.h"

namespace jme {

/// Its methods are called with the module's lock held, by someone who holds a reference. They leave the lock for every
/// callback, and the session may have closed when that returns. Closing frees nothing that a callback could be reading.
class rtsp_session final : public std::enable_shared_from_this<rtsp_session>, private rtsp_dialog_host {
public:
    static constexpr int32_t idle_timeout_ms = 30'000;

    /// For a connection to bring its first whole request, and to set up a stream.
    static constexpr int32_t request_deadline_ms = 5'000;
    static constexpr int32_t setup_deadline_ms = 30'000;

    /// Without a single packet so long after PLAY, UDP does not get through, and the stream is asked for again in
    /// the connection.
    static constexpr int32_t udp_deadline_ms = 5'000;

    /// Between the reports of a track, and for the last bytes of a connection that ends.
    static constexpr int32_t report_interval_ms = 5'000;
    static constexpr int32_t drain_deadline_ms = 2'000;

    /// Sound waits for the first picture while pictures come at least so often, for at most the second span: longer
    /// than a source that is asked for a key picture takes to give one.
    static constexpr int32_t picture_gap_ms = 1'000;
    static constexpr int32_t key_picture_wait_ms = 4'000;

    rtsp_session(rtsp_mod& mod, uintptr_t id, endpoint peer);
    virtual ~rtsp_session() = default;

    uintptr_t id() const { return id_; }

    bool open(os::socket connection, bool connecting);

    /// A client whose server has a name connects on a tick once its address has come, and closes when it does not.
    void await_address(netx_lookup lookup) { lookup_.emplace(std::move(lookup)); }
    void begin_as_client(rtsp_kind kind, const rtsp_target& target, std::shared_ptr<rtsp_session_user> user);
    /// A full server answers every request with 503, and closes.
    void begin_as_server(bool full = false);

    /// `socket` is the second user word of the poll report.
    void on_ready(uintptr_t socket, uint32_t events);
    void on_tick(uint32_t now);

    /// A datagram to the module's RTCP port; false when it is not from this session's peer.
    bool on_peer_rtcp(endpoint sender, byte_span data);

    /// Also closes the other half of a tunnel, and tells the user why.
    void close(const char* reason = rtsp_reason::closed);

    bool is_tunnel_get(std::string_view cookie) const { return !cookie_.empty() && cookie_ == cookie; }

    /// A server's connection that has not set up a stream, which a newcomer may take the place of.
    bool is_loitering() const;
    uint32_t opened_ms() const { return opened_ms_; }
    bool is_client() const { return dialog_ && !dialog_->is_server(); }
    bool turns_away() const { return full_ && !closed_; }

private:
    friend void rtsp_session_destroy(rtsp_session& session);
    friend rtsp_session_status rtsp_session_get_status(const rtsp_session& session);
    friend std::string rtsp_session_get_sdp(const rtsp_session& session);
    friend int rtsp_session_update(rtsp_session& session, std::string_view sdp);
    friend int rtsp_session_send_media_data(rtsp_session& session, byte_span data, uint32_t timestamp,
                                            rtsp_media media);
    friend int rtsp_session_skip_picture(rtsp_session& session, uint32_t timestamp);
    friend int rtsp_session_ctrl(rtsp_session& session, std::string_view method, std::string_view params);

    /// The UDP pair on which one track is received.
    struct receiving_ports {
        uint16_t port = 0;
        polled_socket rtp;
        polled_socket rtcp;
    };

    void send_text(std::string_view message) override { connection_.send(message); }
    void close_when_sent() override { drain(); }
    void enlarge_send_buffer() override;
    uint32_t local_ip() const override;
    uint16_t sending_port() const override;
    std::optional<uint16_t> open_ports(rtsp_media media) override;
    void close_ports(rtsp_media media) override;
    bool on_req(rtsp_kind kind, std::string_view path) override;
    bool on_ctrl(const rtsp_ctrl_req& ctrl) override;

    bool serve_connection(uint32_t events);
    bool on_tcp_recv();
    bool on_tcp_recv_data(rtsp_input::unit unit);
    bool on_message(const http_msg& message);
    bool on_frame(uint8_t number, byte_span packet);
    bool turn_away(const http_header& request);
    bool begin_tunnel(const http_header& get);
    bool join_tunnel(const http_header& post);
    void on_udp_recv(rtsp_media media, bool rtcp);
    void on_rtp(rtsp_rtp_channel& channel, byte_span packet);
    void on_rtcp(rtsp_rtp_channel& channel, byte_span packet);
    bool send_sample(rtsp_rtp_channel& channel, byte_span data, uint32_t timestamp);
    bool starts_too_early(const rtsp_rtp_channel& channel, uint32_t timestamp);
    void send_rtcp(const rtsp_rtp_channel& channel, byte_span packet);
    byte_vector sender_report(const rtsp_rtp_channel& channel, uint32_t now) const;
    void send_reports(uint32_t now);
    void say_goodbye();
    void drain(bool until_peer_closes = false);
    bool is_past_deadline(uint32_t now) const;
    void connect_when_found(uint32_t now);
    void fall_back_to_tcp();

    int call_user(auto callback);
    bool is_fresh() const { return dialog_->status().pending == rtsp_pending::accepted && cookie_.empty(); }
    bool fail(const char* reason) const;
    void touch();

    rtsp_mod& mod_;  ///< gone, possibly, once `closed_`
    const std::shared_ptr<std::mutex> lock_;
    const uintptr_t id_;
    endpoint peer_;
    std::optional<netx_lookup> lookup_;  ///< a client's, until its server's address is known
    std::shared_ptr<rtsp_session_user> user_;
    std::unique_ptr<rtsp_dialog> dialog_;

    rtsp_connection connection_;
    rtsp_input input_;
    std::array<receiving_ports, 2> ports_;  ///< by `rtsp_media`
    rtp_timeline timeline_;

    std::string cookie_;                   ///< in the GET half of a tunnel
    rtsp_session* tunnel_get_ = nullptr;   ///< in the POST half: the session that its input is meant for
    rtsp_session* tunnel_post_ = nullptr;  ///< the way back; both are cleared when either half closes

    std::optional<rtsp_target> target_;  ///< a client's, for asking again in the connection

    const uint32_t opened_ms_;
    uint32_t last_active_ms_ = 0;
    uint32_t drain_since_ms_ = 0;
    uint32_t last_report_ms_ = 0;
    std::optional<uint32_t> started_ms_;  ///< when the media began to flow
    struct media_anchor {
        uint32_t media_ms;
        uint32_t tick;
        ntp_time ntp;
    };
    std::optional<media_anchor> media_anchor_;     ///< the first sample's time, and when it was sent
    std::optional<uint32_t> first_picture_ms_;     ///< when the first picture sent shows
    std::optional<uint32_t> last_picture_ms_;      ///< the latest picture that came, sent or passed over
    std::optional<uint32_t> sound_held_since_ms_;  ///< the first sound that waited for the first picture
    bool heard_request_ = false;
    bool heard_media_ = false;
    bool was_set_up_ = false;
    bool fell_back_ = false;  ///< to TCP, since UDP did not get through
    bool dropping_ = false;   ///< samples, and has logged why
    bool draining_ = false;
    bool until_peer_closes_ = false;  ///< or until the deadline: it has an answer to give
    bool ending_ = false;             ///< by its owner's wish: it only finishes sending
    bool full_ = false;
    bool closed_ = false;
};

}  // namespace jme

// The exchange of requests and replies on one session: what a client and a server have in common. It knows no socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jcore/http/http_msg.h"
#include "jrtsp/rtsp_rtp_channel.h"
#include "jrtsp/rtsp_text.h"

namespace jme {

/// What a dialog needs of its session. During the two callbacks other threads may call the dialog.
class rtsp_dialog_host {
public:
    virtual void send_text(std::string_view message) = 0;
    virtual void close_when_sent() = 0;
    virtual void enlarge_send_buffer() = 0;
    virtual uint32_t local_ip() const = 0;

    /// The even port of the pair from which the module sends, and which it never reads.
    virtual uint16_t sending_port() const = 0;

    /// The even port of a pair on which the session receives that track; the same one when asked again.
    virtual std::optional<uint16_t> open_ports(rtsp_media media) = 0;
    virtual void close_ports(rtsp_media media) = 0;

    /// Both are true when the owner agrees.
    virtual bool on_req(rtsp_kind kind, std::string_view path) = 0;
    virtual bool on_ctrl(const rtsp_ctrl_req& ctrl) = 0;

protected:
    ~rtsp_dialog_host() = default;
};

/// Owned by its session and used under the module's lock.
class rtsp_dialog {
public:
    enum class outcome {
        handled,
        ignored,  ///< no sign that the stream is alive
        failed,   ///< the session must close
    };

    rtsp_dialog(const rtsp_dialog&) = delete;
    rtsp_dialog& operator=(const rtsp_dialog&) = delete;
    virtual ~rtsp_dialog() = default;

    const rtsp_session_status& status() const { return status_; }
    bool sends() const { return status_.kind == rtsp_kind::client_record || status_.kind == rtsp_kind::server_play; }
    const std::string& url() const { return url_; }
    const std::string& sdp() const { return sdp_; }
    virtual bool is_server() const = 0;

    /// Why the session must close, once the peer has said so; null otherwise.
    const char* close_reason() const { return close_reason_; }

    /// Tells the peer that the session ends here; true when it is to answer.
    virtual bool end() { return false; }

    /// The session in a log line.
    std::string describe() const;

    /// Whom its log lines are about, so that one peer's failures do not hide another's: the peer's address and what
    /// it asked for, for a server; the URL, for a client.
    std::string log_subject() const { return peer_text_.empty() ? url_ : peer_text_ + ' ' + url_; }
    void set_peer_text(std::string text) { peer_text_ = std::move(text); }

    /// Channels are made once and stay where they are. Null when there is none such.
    bool has_channels() const { return !channels_.empty(); }

    /// The track that a URL names, by the whole URL or by the control that the SDP gives it.
    rtsp_rtp_channel* find_channel(std::string_view url);
    rtsp_rtp_channel* channel(rtsp_media media);
    rtsp_rtp_channel* interleaved_channel(uint8_t number);

    outcome on_rtsp_msg_data(const http_msg& message);

    /// Answers the GET of an HTTP tunnel.
    void reply_to_get();

    /// See `rtsp_session_update` and `rtsp_session_ctrl`.
    virtual bool update(std::string_view sdp) = 0;
    bool req_ctrl(std::string_view method, std::string_view params);

    /// Called once in every poll cycle.
    virtual void on_tick(uint32_t /*now*/) {}

protected:
    struct request {
        const http_header& header;
        std::string_view body;
        uint32_t cseq;
    };

    rtsp_dialog(rtsp_dialog_host& host, rtsp_kind kind, rtsp_pending pending);

    /// A request of those that set a session up and end it. Only a server takes them.
    virtual void on_session_request(const request& req);

    /// A reply while the media has not started. Only a client expects one.
    virtual outcome on_session_reply(const http_msg& reply, uint32_t cseq);

    virtual const char* public_methods() const = 0;

    /// Keeps the text and makes a channel for each of its media, with control URLs below `base`. False, and no
    /// change, when it has none.
    bool on_sdp(std::string_view text, std::string_view base);

    /// `fields` are whole header lines. CSeq, credentials and Session are added.
    void send_request(const char* method, const std::string& url, const std::string& fields = {},
                      std::string_view body = {});
    void send_status(rtsp_status status, uint32_t cseq);
    void send_ok(const std::string& fields, std::string_view body = {});
    void refuse(const request& req, rtsp_status status, const char* reason);

    void read_public(const http_header& reply);
    void start_media(rtsp_state state);
    bool is_this_session(const http_header& header) const;

    rtsp_dialog_host& host_;
    rtsp_session_status status_;
    std::string url_;
    std::string aggregate_url_;  ///< for requests that concern all tracks
    std::string authorization_;
    std::string session_id_;
    std::string sdp_;
    std::vector<rtsp_rtp_channel> channels_;
    uint32_t cseq_ = 0;  ///< of the last request sent
    const char* close_reason_ = nullptr;
    std::string peer_text_;

private:
    enum class ctrl_support { unknown, asked, yes, no };

    outcome on_request(const request& req);
    outcome on_ctrl(const request& req);
    void on_probe_reply(const http_header& reply);
    std::string request_text(const char* method, const std::string& url, const std::string& fields) const;

    ctrl_support peer_ctrl_ = ctrl_support::unknown;
    uint32_t probe_cseq_ = 0;
    std::string held_ctrl_;  ///< the fields of the CTRL that waits for the probe's reply
};

}  // namespace jme

// The server's half of a dialog. It counts as a player's until an ANNOUNCE makes it a recorder's.
#pragma once

#include "jrtsp/rtsp_on_msg.h"
#include "jrtsp/rtsp_transport.h"

namespace jme {

class rtsp_server final : public rtsp_dialog {
public:
    /// How long a DESCRIBE waits for the stream to be described before it is told to come back.
    static constexpr int32_t describe_wait_ms = 3'000;

    /// Told to players in the reply to SETUP: the session time-out.
    static constexpr int session_timeout_s = 30;

    explicit rtsp_server(rtsp_dialog_host& host) : rtsp_dialog(host, rtsp_kind::server_play, rtsp_pending::accepted) {}

    bool update(std::string_view sdp) override;
    bool is_server() const override { return true; }
    void on_tick(uint32_t now) override;

private:
    const char* public_methods() const override {
        return "DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, ANNOUNCE, RECORD, CTRL, GET_PARAMETER, SET_PARAMETER";
    }
    void on_session_request(const request& req) override;

    void on_describe(const request& req);
    void on_announce(const request& req);
    void on_setup(const request& req);
    void on_play(const request& req);
    void on_record(const request& req);
    void on_teardown(const request& req);

    bool ask_owner(const request& req);
    bool take_session_id(const request& req);
    std::optional<std::string> set_up(rtsp_rtp_channel& track, const rtsp_transport& wanted);
    void send_description(uint32_t cseq);
    std::string session_fields(uint32_t cseq) const;
    std::string rtp_info_field() const;

    std::optional<uint32_t> describe_cseq_;  ///< of the DESCRIBE that waits for the owner's SDP
    uint32_t describe_ms_ = 0;               ///< the tick of its arrival
};

}  // namespace jme

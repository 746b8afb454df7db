// The client's half of a dialog: from OPTIONS to PLAY or RECORD, and the keep-alive after that.
#pragma once

#include "jrtsp/rtsp_on_msg.h"

namespace jme {

class rtsp_client final : public rtsp_dialog {
public:
    /// Sends OPTIONS at once.
    rtsp_client(rtsp_dialog_host& host, rtsp_kind kind, const rtsp_target& target);

    bool update(std::string_view sdp) override;
    void on_tick(uint32_t now) override;
    bool is_server() const override { return false; }
    bool end() override;

private:
    const char* public_methods() const override { return "OPTIONS, CTRL"; }
    outcome on_session_reply(const http_msg& reply, uint32_t cseq) override;

    bool on_success(const http_msg& reply);
    bool on_refusal(int code);
    bool on_describe_reply(const http_msg& reply);
    bool on_setup_reply(const http_header& reply);
    void read_rtp_info(const http_header& reply);
    void req_describe();
    void req_announce();
    bool req_next();
    bool req_setup(rtsp_rtp_channel& track);
    rtsp_rtp_channel* next_to_set_up();

    bool interleaved_;
    uint8_t next_number_ = 0;  ///< the interleaved channel to propose
    uint32_t keep_alive_ms_ = 0;
    std::optional<uint32_t> kept_alive_at_;
};

}  // namespace jme

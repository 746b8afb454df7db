// "rtsp_client_play" and "rtsp_server_record": what a session receives becomes samples.
#pragma once

#include <array>

#include "frtsp/frtsp_channel.h"
#include "frtsp/frtsp_parameter_sets.h"
#include "jmedia_format/audio_aac.h"

namespace jme {

// Receives for both roles: made with a module, a channel opens its own session on creation; made
// without one, it is given a session afterwards.
class frtsp_recv_channel final : public frtsp_channel {
public:
    using frtsp_channel::frtsp_channel;

private:
    int on_create(const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;
    void on_ostream_destroy(media_ostream& ostream, const ctx_event& event) override;

    int on_media_data(const rtsp_media_data& unit) override;
    // Controls from the peer are accepted and have no effect, since this side sends no media.
    int on_ctrl(const rtsp_ctrl_req&) override { return 0; }

    void read_sdp();
    void read_audio_config(std::string_view sdp);
    void publish_video_format();
    int on_video(const rtsp_media_data& unit, const ctx_event& event);
    int on_audio(const rtsp_media_data& unit, const ctx_event& event);
    int write(const rtsp_media_data& unit, byte_span header, const ctx_event& event);

    // The enumerator is used directly as an index, so `rtsp_format`, `stream_types` and the size
    // of `streams_` have to change together.
    media_ref<media_ostream>& stream(rtsp_format format) { return streams_[static_cast<size_t>(format)]; }

    std::array<media_ref<media_ostream>, 3> streams_;
    bool sdp_read_ = false;
    frtsp_parameter_sets parameter_sets_;
    // Empty until the SDP has yielded a configuration that decodes.
    std::optional<jfmt_aac_config> aac_config_;
};

}  // namespace jme

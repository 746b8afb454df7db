// "rtsp_server_play" and "rtsp_client_record": describes its inputs to the session, then sends their samples.
#pragma once

#include <optional>

#include "frtsp/frtsp_channel.h"
#include "jmedia/video_rates.h"
#include "jmedia_format/format_blocks.h"

namespace jme {

class frtsp_send_channel final : public frtsp_channel {
public:
    /// `rates` are the plug-in's, which the channel's own parameters override.
    frtsp_send_channel(const media_channel_origin& origin, video_rates rates,
                       std::shared_ptr<rtsp_mod> client_mod = nullptr)
        : frtsp_channel(origin, std::move(client_mod)), rate_(rates) {}

private:
    int on_create(const ctx_event&) override;
    int on_link(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;
    void on_istream_destroy(media_istream& istream, const ctx_event&) override { forget(&istream); }

    int on_media_data(const rtsp_media_data&) override { return 0; }
    using media_channel_handler::on_ctrl;
    int on_ctrl(const rtsp_ctrl_req& ctrl) override;

    void forget(const media_istream* istream);
    void note_format(const media_type& type);
    /// `span_ms`: from the first sample seen to this one, on the source's clock.
    bool ready_to_describe(int32_t span_ms);
    bool has_expected_tracks() const;
    int give_sdp(const ctx_event& event);
    int send(const media_sample& sample, const ctx_event& event);
    void ask_for_key_frame(const ctx_event& event);
    void start_rate(const ctx_event& event);
    int ignore_sample(const char* reason);

    /// A received RTSP stream offers its video twice, as pictures and as packets. The first to deliver is the one sent.
    media_ref<media_istream> video_input_;
    bool key_frame_sent_ = false;
    video_rate_steer rate_;

    /// The tracks that the engine has said the channel will carry; both without its word. A source that is still
    /// starting looks the same as none, so the description waits for the tracks that may come, for a bounded time.
    bool video_expected_ = true;
    bool audio_expected_ = true;

    video_h264_fmt video_format_;
    audio_aac_fmt audio_format_;
    uint32_t samples_ = 0;  ///< seen before the SDP was given
    std::optional<uint32_t> first_time_stamp_;
    bool sdp_given_ = false;

    const char* logged_reason_ = nullptr;
};

}  // namespace jme

#include "frtsp/frtsp_send_channel.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jsdp/sdp_h264.h"

JME_LOG_TAG("media.channels.frtsp.frtsp_send_channel");

namespace jme {
namespace {

/// After so many samples, a track whose source has declared its format is described without waiting for its samples.
constexpr uint32_t samples_to_wait = 14;
/// A track that may come and has not shown up is waited for while the samples seen span less than this: a source may
/// begin its sound well after its pictures (a publisher sends its first sound, a microphone starts). It is below the
/// time that a player's DESCRIBE waits for an answer.
constexpr int32_t missing_track_wait_ms = 2'000;

}  // namespace

int frtsp_send_channel::on_create(const ctx_event&) {
    rate_ = video_rate_steer(read_video_rates(channel().params, "video", rate_.rates()));
    if (const std::optional<std::string> media = media_params_get(channel().params, "media");
        media && !media->empty()) {
        const std::vector<std::string_view> tracks = split(*media, ",");
        video_expected_ = std::ranges::find(tracks, "video") != tracks.end();
        audio_expected_ = std::ranges::find(tracks, "audio") != tracks.end();
    }
    return connect("record");
}

int frtsp_send_channel::on_link(const ctx_event& event) {
    if (event.sub == "unlinked") forget(event.target_as<media_istream>());
    return 0;
}

void frtsp_send_channel::forget(const media_istream* istream) {
    if (video_input_.get() != istream) return;
    video_input_ = nullptr;
    key_frame_sent_ = false;
    rate_ = video_rate_steer(rate_.rates());
}

int frtsp_send_channel::on_ctrl(const rtsp_ctrl_req& ctrl) {
    const auto pass_on = [&](const ctx_event& event) {
        media_params params = media_params_create(ctrl.params);
        // The peer may ask for any rate; the source keeps within the channel's bounds.
        if (ctrl.method == "mbw" && !rate_.follow(params)) return 0;
        for (const auto& istream : channel().istreams()) {
            if (istream->type()->content != media_content::video) continue;
            if (media_istream_ctrl_source(*istream, ctrl.method, ctrl.params.empty() ? nullptr : &params, &event) !=
                0) {
                JME_ERR("frtsp_send_channel::on_ctrl(%s) failed when media_ostream_ctl().",
                        channel().describe().c_str());
            }
        }
        return 0;
    };
    return media_channel_call(channel(), pass_on, nullptr);
}

int frtsp_send_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (!session_) return ignore_sample("missing rtsp-session");
    if (sample.type().content == media_content::video) {
        if (!video_input_) video_input_ = media_ref(&istream);
        if (video_input_.get() != &istream) return 0;
        start_rate(event);
    }
    if (!sdp_given_) {
        note_format(sample.type());
        ++samples_;
        if (!first_time_stamp_) first_time_stamp_ = sample.time_stamp;
        if (ready_to_describe(tick_diff(sample.time_stamp, *first_time_stamp_)) && give_sdp(event) != 0) return -1;
        if (!session_) return 0;
        if (!sdp_given_) return ignore_sample("waiting sdp refer format data");
    }
    return send(sample, event);
}

void frtsp_send_channel::note_format(const media_type& type) {
    if (type.content == media_content::video) {
        if (!video_format_.has_parameter_sets()) {
            video_format_ = video_h264_fmt::read(type.format).value_or(video_format_);
        }
    } else if (audio_format_.dec_spec.empty()) {
        audio_format_ = audio_aac_fmt::read(type.format).value_or(audio_format_);
    }
}

bool frtsp_send_channel::ready_to_describe(int32_t span_ms) {
    const rtsp_pending pending = rtsp_session_get_status(*session_).pending;
    if (pending != rtsp_pending::describe && pending != rtsp_pending::announce) return false;
    if (has_expected_tracks()) return true;
    const bool waited = span_ms >= missing_track_wait_ms;
    if (samples_ < samples_to_wait && !waited) return false;

    // The packets of one picture can use up the count before any sound has had its turn.
    for (const auto& istream : channel().istreams()) {
        if (const auto source = istream->ostream()) note_format(*source->type());
    }
    if (has_expected_tracks()) return true;
    return waited && (video_format_.has_parameter_sets() || !audio_format_.dec_spec.empty());
}

bool frtsp_send_channel::has_expected_tracks() const {
    const bool has_video = video_format_.has_parameter_sets(), has_audio = !audio_format_.dec_spec.empty();
    return (has_video || has_audio) && (has_video || !video_expected_) && (has_audio || !audio_expected_);
}

int frtsp_send_channel::give_sdp(const ctx_event& event) {
    const auto sdp = sdp_h264_create({.origin = "tavrelon",
                                      .session_name = "sample",
                                      .pps = video_format_.pps,
                                      .sps = video_format_.sps,
                                      .frame_rate = static_cast<int>(video_format_.fps),
                                      .video_payload_type = 96,
                                      .config = audio_format_.dec_spec,
                                      .audio_payload_type = 97});
    if (!sdp) {
        JME_ERR("frtsp_send_channel_on_media_data(%s) failed when h264_create_sdp().", channel().describe().c_str());
        return -1;
    }
    sdp_given_ = rtsp_session_update(*session_, *sdp) == 0;
    ask_for_key_frame(event);
    return 0;
}

int frtsp_send_channel::send(const media_sample& sample, const ctx_event& event) {
    if (!rtsp_session_get_status(*session_).started()) return ignore_sample("connection still preparing");

    const bool video = sample.type().content == media_content::video;
    // RTP carries the time at which a picture shows.
    const uint32_t shows_at = sample.time_stamp + static_cast<uint32_t>(sample.composition_offset);
    if (video && !key_frame_sent_ && !sample.is_key()) {
        ask_for_key_frame(event);
        rtsp_session_skip_picture(*session_, shows_at);
        return ignore_sample("waiting first IDR frame");
    }
    key_frame_sent_ |= video;

    const rtsp_media media = video ? rtsp_media::video : rtsp_media::audio;
    const int sent = rtsp_session_send_media_data(*session_, sample.data(), shows_at, media);
    // The pictures after one that was dropped would only show as garbage: video waits for the next key picture.
    if (sent == 1 && video) {
        key_frame_sent_ = false;
        ask_for_key_frame(event);
    }
    if (sent >= 0) return 0;
    // The session has said why it takes no more: a sample it could not use, or the refusal or hang-up that closed it,
    // which closes this channel too. Samples still on their way meanwhile are no fault of their own.
    JME_TRACE("frtsp_send_channel_on_media_data(%s) failed when rtsp_send_media_data().", channel().describe().c_str());
    return -1;
}

void frtsp_send_channel::ask_for_key_frame(const ctx_event& event) {
    const auto input = video_input_;
    if (!input || media_istream_ctrl_source(*input, "idr", nullptr, &event) == 0) return;
    JME_ERR("frtsp_send_channel_on_media_data(%s) failed when media_channel_ctrl(idr).", channel().describe().c_str());
}

/// The source learns the start rate with the first picture that comes for the peer.
void frtsp_send_channel::start_rate(const ctx_event& event) {
    const std::optional<int32_t> kbps = rate_.start();
    if (!kbps || ask_video_rate(*video_input_, *kbps, event) == 0) return;
    JME_ERR("frtsp_send_channel_on_media_data(%s) failed when media_channel_ctrl(mbw).", channel().describe().c_str());
}

/// One line for each phase of waiting, not for each sample.
int frtsp_send_channel::ignore_sample(const char* reason) {
    if (std::exchange(logged_reason_, reason) != reason) {
        JME_WARN("frtsp_send_channel_on_media_data(%s) %s, ignore sample", channel().describe().c_str(), reason);
    }
    return 0;
}

}  // namespace jme

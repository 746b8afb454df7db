// The texts that a peer describes itself with: SDP, and the Transport, Session and RTP-Info headers.
#include "fuzz.h"
#include "jrtsp/rtsp_text.h"
#include "jrtsp/rtsp_transport.h"
#include "jsdp/sdp_h264.h"

void jme::fuzz(byte_span input) {
    const std::string_view text = text_of(input);
    rtsp_parse_transport(text);
    FUZZ_CHECK(rtsp_parse_session(text).timeout_ms > 0);
    for (const rtsp_rtp_info& track : rtsp_parse_rtp_info(text)) FUZZ_CHECK(!track.url.empty());
    if (const auto target = rtsp_parse_target({.url = text})) FUZZ_CHECK(target->url.find('\n') == std::string::npos);

    video_h264_fmt video;
    audio_aac_fmt audio;
    get_sps_pps(text, video);
    get_audio_config(text, audio);
    FUZZ_CHECK(video.write() && audio.write());

    // Whatever is passed on in a description of ours must read back the same.
    const auto ours = sdp_h264_create({"o", "s", video.pps, video.sps, 10, 96, audio.dec_spec, 97});
    if (!ours) return;
    video_h264_fmt video_again;
    audio_aac_fmt audio_again;
    get_sps_pps(*ours, video_again);
    get_audio_config(*ours, audio_again);
    FUZZ_CHECK(audio_again == audio && (video_again == video || !video.has_parameter_sets()));
}

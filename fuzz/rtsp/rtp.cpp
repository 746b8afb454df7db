// Packets, each behind one length byte, into a video and an audio track as media and as reports; and what comes
// out, sent on again.
#include "fuzz.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/video_h264.h"
#include "jrtsp/rtsp_rtp_channel.h"

void jme::fuzz(byte_span input) {
    byte_reader in(input);
    const uint32_t rate = in.be32();
    const byte_span widths = in.take(3);
    if (!in.ok()) return;
    const std::string text = format(
        "m=video 0 RTP/AVP 96\nm=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/%u\n"
        "a=fmtp:97 sizelength=%d;indexlength=%d;indexdeltalength=%d\n",
        rate, widths[0], widths[1], widths[2]);
    const sdp_session sdp = *sdp_create(text);
    rtsp_rtp_channel video(sdp.medias[0], rtsp_media::video), relay(sdp.medias[0], rtsp_media::video);
    rtsp_rtp_channel audio(sdp.medias[1], rtsp_media::audio);
    rtp_timeline timeline;

    const auto check = [&](const rtsp_media_data& unit) {
        FUZZ_CHECK(!to_vector(unit.data).empty());
        if (unit.format == rtsp_format::audio) {
            FUZZ_CHECK(unit.data.size() <= aac_adts_max_payload);
            return;
        }
        if (unit.format == rtsp_format::video_nal) FUZZ_CHECK(h264_nal_units(unit.data).complete());
        for (const rtp_out_packet& packet : relay.packetize(unit.data, unit.timestamp)) {
            FUZZ_CHECK(packet.size() <= rtp_video_mtu);
        }
    };
    // Every packet is also taken for a report, as either end of the session may send one on either channel.
    for (uint32_t now = 0; !in.empty(); now += 20) {
        const byte_vector packet = to_vector(in.take(in.u8()));
        video.receive(packet, timeline, now, check);
        audio.receive(packet, timeline, now, check);
        video.receive_rtcp(packet, timeline, now);
        audio.receive_rtcp(packet, timeline, now);
        FUZZ_CHECK(rtcp_parse(audio.receiver_report(now)).valid);
    }
}

/*
 * Turns the units that a session receives into samples on three output streams: video as NAL
 * units, video as RTP packets, and AAC audio with ADTS headers. `on_media_data` enters the
 * channel, reads the SDP once, and hands each unit to `on_video` or `on_audio`, which pass it to
 * `write` when its format is known. The SDP must be read first, because it supplies the audio
 * configuration and, in many streams, the H.264 parameter sets. Controls meant for the sender
 * travel the other way, through `on_ctrl` to the session.
 */
#include "frtsp/frtsp_recv_channel.h"

#include "jcore/log/printf_ex.h"
#include "jsdp/sdp_h264.h"

JME_LOG_TAG("media.channels.frtsp.frtsp_recv_channel");

namespace jme {
namespace {

/// In the order of `rtsp_format`.
constexpr media_type_desc stream_types[] = {
    {"video", "h264/nal", video_h264_fmt::size},
    {"video", "h264/rtp", video_h264_fmt::size},
    {"audio", "aac/adts", audio_aac_fmt::size},
};

constexpr size_t max_params_text = 4096;

// An SDP does not tell the bit rates, so the format blocks carry these.
constexpr uint32_t nominal_video_bit_rate = 90'000;
constexpr uint32_t nominal_audio_kbps = 16;

template <class Format>
void set_format(const media_ref<media_ostream>& ostream, const Format& format) {
    // An ostream that has been destroyed, or a format that yields no block, is passed over
    // silently.
    if (const auto block = format.write(); block && ostream) media_ostream_set_format(*ostream, *block);
}

}  // namespace

/// The streams come first, so that they are linked by the time the first picture arrives.
int frtsp_recv_channel::on_create(const ctx_event& event) {
    for (size_t i = 0; i < streams_.size(); ++i) {
        streams_[i] = media_ostream_create(channel(), stream_types[i], nullptr, &event);
        if (!streams_[i]) {
            JME_ERR("frtsp_recv_channel::on_create(%s) failed when media_ostream_create().",
                    channel().describe().c_str());
            return -1;
        }
    }
    return connect("play");
}

void frtsp_recv_channel::on_ostream_destroy(media_ostream& ostream, const ctx_event&) {
    for (media_ref<media_ostream>& slot : streams_) {
        // Emptying the slot is what later units test for: video is then dropped quietly, while
        // audio is refused with an error.
        if (slot.get() == &ostream) slot = nullptr;
    }
}

int frtsp_recv_channel::on_ctrl(const ctx_event& event) {
    if (!session_ || !media_ctrl_is_for_sender(event.sub)) return 0;
    std::array<char, max_params_text> text;
    const int size = event.params ? media_params_2_desc(*event.params, text) : 0;
    // A negative size stops here, before it could become the length of the view. Without
    // parameters the size is 0 and the buffer is not read.
    if (size >= 0 && rtsp_session_ctrl(*session_, event.sub, std::string_view(text.data(), size)) == 0) return 0;
    JME_ERR("frtsp_recv_channel::on_ctrl(%s, %s) failed when %s.", channel().describe().c_str(),
            event.describe().c_str(), size < 0 ? "build params-string" : "rtsp_req_idr()");
    return -1;
}

int frtsp_recv_channel::on_media_data(const rtsp_media_data& unit) {
    const auto take = [&](const ctx_event& event) {
        if (!std::exchange(sdp_read_, true)) read_sdp();
        return unit.format == rtsp_format::audio ? on_audio(unit, event) : on_video(unit, event);
    };
    const int result = media_channel_call(channel(), take, nullptr);
    // When the channel has ended, the session is told 0, so that the end does not look like a
    // failure to take this unit.
    return alive() ? result : 0;
}

/// Both formats are published with the first unit of either track: a sender that has to describe the stream can then
/// name a track of which it has seen no sample yet.
void frtsp_recv_channel::read_sdp() {
    const std::string sdp = rtsp_session_get_sdp(*session_);
    read_audio_config(sdp);
    if (sdp.find("m=video") == std::string::npos) return;
    parameter_sets_.read_sdp(sdp);
    publish_video_format();
}

void frtsp_recv_channel::read_audio_config(std::string_view sdp) {
    audio_aac_fmt format{.kbps = nominal_audio_kbps};
    jfmt_aac_config config;
    // `aac_config_` is set only when both steps succeed. Without it `on_audio` has nothing to
    // build headers from and refuses each unit.
    if (get_audio_config(sdp, format) != 0 || jfmt_audio_aac_config_decode(format.dec_spec, config) != 0) return;
    aac_config_ = config;
    format.sample_rate = config.sample_rate;
    set_format(stream(rtsp_format::audio), format);
}

void frtsp_recv_channel::publish_video_format() {
    if (!parameter_sets_.known()) return;
    video_h264_fmt format = parameter_sets_.format();
    format.bit_rate = nominal_video_bit_rate;
    set_format(stream(rtsp_format::video_nal), format);
    // The packet stream gets a format only when both sets are the SDP's. With sets found in-band,
    // only the NAL stream is given one.
    if (parameter_sets_.from_sdp()) set_format(stream(rtsp_format::video_rtp), format);
}

int frtsp_recv_channel::on_video(const rtsp_media_data& unit, const ctx_event& event) {
    const bool is_packet = unit.format == rtsp_format::video_rtp;
    if (!is_packet && !parameter_sets_.known()) {
        // Only NAL units are searched, and the unit that completes the sets is itself written
        // below. Until then the publishing call returns without effect.
        parameter_sets_.read_sample(unit.data);
        publish_video_format();
    }
    if (!stream(unit.format)) {
        JME_TRACE("frtsp_recv_conn_on_media_data(%s) missing ostream.", channel().describe().c_str());
        return 0;
    }
    // The two kinds can differ for one stream. If the SDP lacks the sets and they turn up in-band,
    // pictures flow from that unit on while packets go on being dropped. If the SDP's sets were
    // hexadecimal and a picture confirms them, both flow. Dropping returns 0, as waiting is no
    // error.
    const bool has_format = is_packet ? parameter_sets_.from_sdp() : parameter_sets_.known();
    return has_format ? write(unit, {}, event) : 0;
}

int frtsp_recv_channel::on_audio(const rtsp_media_data& unit, const ctx_event& event) {
    if (!stream(unit.format) || !aac_config_) {
        JME_ERR("frtsp_recv_conn_on_media_data(%s) %s", channel().describe().c_str(),
                stream(unit.format) ? "failed when get_audio_config()." : "missing ostream.");
        return -1;
    }
    std::array<uint8_t, aac_adts_header_size> header;
    // The ADTS header states the length of its frame, so a new one is built from each unit's size.
    aac_write_adts_header(header, aac_config_->sample_rate, aac_config_->channels, unit.data.size(),
                          aac_config_->object_type);
    return write(unit, header, event);
}

int frtsp_recv_channel::write(const rtsp_media_data& unit, byte_span header, const ctx_event& event) {
    // Both callers have checked that the slot is filled. The local reference stays set even if
    // `on_ostream_destroy` empties the slot during the write.
    const media_ref<media_ostream> ostream = stream(unit.format);
    if (ostream->istreams().empty()) return 0;
    // The size is exactly what the writer puts in below, header then data; for video the header is
    // empty.
    const auto sample = media_sample_create(ostream->type(), static_cast<int64_t>(header.size() + unit.data.size()));
    if (!sample) {
        JME_ERR("frtsp_recv_conn_on_media_data(%s) failed when media_sample_create().", channel().describe().c_str());
        return -1;
    }
    span_writer(sample->data()).put(header).put(unit.data);
    sample->time_stamp = unit.timestamp;
    sample->composition_offset = unit.composition_offset;
    sample->set_key(unit.key);
    media_sample_write(*ostream, *sample, &event);  // a receiver that refuses it says why
    return 0;
}

}  // namespace jme

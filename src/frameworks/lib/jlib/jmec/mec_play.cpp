// The play paths: pictures onto the canvas, sound into the mixer, coded frames to the user.
#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"
#include "jmec/mec_chl.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("lib.jlib.jmec.mec_chl");

namespace jme {
namespace {

constexpr int32_t aac_sample_bits = 16;

mec_pack pack_of(int32_t chl_id, const media_sample& sample) {
    const media_type& type = sample.type();
    const auto flags = static_cast<uint8_t>(sample.flags & (media_sample_key | media_sample_producer_flag));
    return {.chl_id = chl_id,
            .format = {.version = static_cast<int32_t>(type.content), .major = type.major, .sub = type.sub},
            .time_stamp = sample.time_stamp,
            .counter = sample.sequence,
            .wall_time = sample.wall_clock,
            .data = sample.data(),
            .flags = {flags, sample.producer_bytes[0], sample.producer_bytes[1], sample.producer_bytes[2]}};
}

void describe_h264(mec_format& format, const video_h264_fmt& block) {
    format.width = static_cast<int32_t>(block.width);
    format.height = static_cast<int32_t>(block.height);
    format.plane_count = 1;  // so that the pack can be written to another channel as it is
    format.sps = block.sps;
    format.pps = block.pps;
}

void describe_aac(mec_format& format, const audio_aac_fmt& block) {
    jfmt_aac_config config;
    const bool knows_channels =
        !block.dec_spec.empty() && jfmt_audio_aac_config_decode(block.dec_spec, config) == 0 && config.channels != 0;
    format.channels = knows_channels ? config.channels : 1;
    format.sample_rate = static_cast<int32_t>(block.sample_rate);
    format.sample_bits = aac_sample_bits;
    format.config = block.dec_spec;
}

}  // namespace

int mec_chl_on_pic_video(plch& chl, const scale_source& picture) {
    engine_lock lock;
    if (!chl.alive()) return 0;
    ++chl.played_pictures_;
    if (!chl.picture_) return 0;  // an engine without a canvas takes pictures and drops them

    // Read under the lock, or the gates would see the times of two threads out of order.
    const uint32_t now = tick_ms32();
    if (chl.picture_gate_.pass(now)) {
        if (const jcanvas_pic_result error = jcanvas_pic_draw(*chl.picture_, picture)) {
            JME_ERR("mec_chl_on_pic_video(%s) failed when mec__pic_draw().", chl.describe().c_str());
            return error;
        }
    }
    chl.engine->present_canvas(lock, now);
    return 0;
}

int mec_chl_on_pcm_audio(plch& chl, uint32_t sample_rate, uint32_t time_stamp, byte_span pcm) {
    const engine_lock lock;
    if (!chl.alive()) return 0;
    // An engine without a speaker takes sound and drops it, as a muted channel does.
    if (chl.speaker_mute || !chl.mixer_line_) return 0;

    constexpr wav_format mixed{speaker_format::channels, speaker_format::sample_rate, speaker_format::sample_bits};
    const std::optional<byte_span> sound = chl.resampler_.convert(pcm, sample_rate);
    if (sound && aud_mixer_line_add_data(*chl.mixer_line_, time_stamp, mixed, *sound) == aud_mixer_ok) return 0;
    JME_ERR("mec_chl_on_pcm_audio(%s, sample_rate[%u], size[%zu]) failed when aud_mixer_add_data().",
            chl.describe().c_str(), sample_rate, pcm.size());
    return mec_mixer_refused;
}

int mec_chl_on_media_pack(plch& chl, const media_sample& sample) {
    const media_type& type = sample.type();
    const bool is_h264 = type.major == "video" && type.sub.starts_with("h264");
    const bool is_aac = type.major == "audio" && type.sub.starts_with("aac");
    const auto h264 = is_h264 ? video_h264_fmt::read(type.format) : std::nullopt;
    const auto aac = is_aac ? audio_aac_fmt::read(type.format) : std::nullopt;

    mec_pack pack = pack_of(chl.id, sample);
    if (h264) describe_h264(pack.format, *h264);
    if (aac) describe_aac(pack.format, *aac);

    engine_lock lock;
    if (!chl.alive()) return 0;
    if (is_h264) ++chl.played_pictures_;
    if (is_h264 || is_aac) chl.engine->hand_out(lock, pack);
    return 0;
}

}  // namespace jme

// The capture path: from the user's packs into an engine channel's capture channels.
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmec/fmea/fmea_init.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.mec");

namespace jme {
namespace {

int fail(const mec& engine, const mec_pack& pack, int error, const char* reason) {
    JME_ERR("mec_write(%s, %s) %s", engine.describe().c_str(), describe_pack(pack).c_str(), reason);
    return error;
}

/// Runs outside the engine lock.
int capture(const mec&, const media_ref<media_channel>& channel, const mec_pack& pack) {
    // A write into a channel that is closing is no fault, and the channel says why it closes. One that fails otherwise
    // has said its cause.
    if (!channel || !channel->alive()) return mec_write_refused;
    return mea_write_sample(*channel, pack) == 0 ? 0 : mec_write_refused;
}

}  // namespace

int mec_write(mec& engine, const mec_pack& pack) {
    engine_lock lock;
    if (!engine.alive() || pack.chl_id <= 0 || pack.format.major.empty() || pack.format.sub.empty()) {
        return fail(engine, pack, mec_write_invalid, "failed with invalid param.");
    }
    const std::shared_ptr<plch> chl = engine.chl_find(pack.chl_id);
    if (!chl || !chl->params.has_data_source()) {
        return fail(engine, pack, mec_write_unknown_chl, "unknown publish chl-id.");
    }
    if (equals_nocase(pack.format.major, "video")) return chl->write_video(lock, pack);
    if (equals_nocase(pack.format.major, "audio")) return chl->write_audio(lock, pack);
    return fail(engine, pack, mec_write_unsupported_type, "unknown media-type.");
}

int plch::write_video(engine_lock& lock, const mec_pack& pack) {
    if (!capture_.video) {
        return fail(*engine, pack, mec_write_no_capture,
                    "failed when missing video.input channel, but input video data.");
    }
    ++captured_pictures_;
    if (!capture_gate_.pass(tick_ms32())) return 0;
    const int result = write_video_pack(lock, pack);
    return result;
}

int plch::write_video_pack(engine_lock& lock, const mec_pack& pack) {
    const mec_format& format = pack.format;
    if (format.width <= 0 || format.height <= 0 || format.plane_count <= 0) {
        return fail(*engine, pack, mec_write_refused, "invalid video format.");
    }
    const media_ref<media_channel> channel = capture_.video->channel;
    if (format.sub.starts_with("h264")) {
        const engine_gap gap(lock);
        return capture(*engine, channel, pack);
    }
    if (!cam_) return fail(*engine, pack, mec_write_scale_setup_failed, "failed when mec__pic_get_pos().");

    // The writer takes the converter along, so scaling holds up no other channel. A second writer makes its own.
    std::unique_ptr<video_input> input = video_input_ ? std::move(video_input_) : std::make_unique<video_input>(*cam_);
    int result = 0;
    {
        const engine_gap gap(lock);
        mec_pack picture = pack;
        result = input->convert(picture);
        if (result == 0) result = capture(*engine, channel, picture);
    }
    video_input_ = std::move(input);
    return result;
}

int plch::write_audio(engine_lock& lock, const mec_pack& pack) {
    if (!capture_.audio) {
        return fail(*engine, pack, mec_write_no_capture,
                    "failed when missing audio.input channel, but input audio data.");
    }
    if (equals_nocase(pack.format.sub, "pcm")) {
        dump_audio(pack);
    } else if (!pack.format.sub.starts_with("aac")) {
        return fail(*engine, pack, mec_write_unsupported_audio, "failed when invalid audio format.");
    }
    const media_ref<media_channel> channel = capture_.audio->channel;
    const engine_gap gap(lock);
    return capture(*engine, channel, pack);
}

void plch::dump_audio(const mec_pack& pack) {
    if (!first_audio_stamp_) {
        first_audio_stamp_ = pack.time_stamp;
        audio_dump_ = wav_log_open(this_log_module.tag(), "in", id,
                                   {.channels = static_cast<uint32_t>(pack.format.channels),
                                    .sample_rate = static_cast<uint32_t>(pack.format.sample_rate),
                                    .bits = static_cast<uint32_t>(pack.format.sample_bits)});
    }
    if (audio_dump_) wav_write(*audio_dump_, pack.data, pack.time_stamp - *first_audio_stamp_);
}

}  // namespace jme

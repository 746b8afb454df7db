// What the capture classes share, and the two of them that take raw media.
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmec/fmea/_fmea.h"
#include "jmec/fmea/fmea_init.h"

JME_LOG_TAG("lib.jlib.jmec.fmea.fmea_init");

namespace jme {

int capture_channel::write_routine(const mec_pack& pack, const ctx_event& event) {
    const media_type& taken = *channel().channel_class().in_capability->types.front();
    if (!starts_with_nocase(pack.format.sub, taken.sub)) return fail(pack, "failed when media_sample_create().");
    if (!ostream_ && !opening_ && begin(pack, event) != 0) return -1;
    if (!ostream_ || !alive()) return 0;

    const media_ref<media_sample> sample = make_sample(ostream_->type(), pack);
    if (!sample) return fail(pack, "failed when media_sample_create().");
    sample->producer_bytes[0] = pack.flags[1];
    sample->time_stamp = pack.time_stamp;
    sample->sequence = pack.counter;
    sample->wall_clock = pack.wall_time;

    // A receiver's failure is not the writer's, and the receiver says why.
    media_sample_write(*ostream_, *sample, &event);
    return 0;
}

media_ref<media_sample> capture_channel::make_sample(const media_type_ref& type, const mec_pack& pack) {
    return media_sample_create(type, pack.data);
}

int capture_channel::open(byte_span format_block, const mec_pack&, const ctx_event& event) {
    const media_type& type = *channel().channel_class().out_capability->types.front();

    // Other packs can come in while the stream is being made and linked. They must not make a second one.
    opening_ = true;
    const bool made = static_cast<bool>(
        media_ostream_create(channel(), {type.major, type.sub, format_block.size(), format_block}, nullptr, &event));
    opening_ = false;
    // The stream's maker says why, unless the channel is closing.
    return made ? 0 : -1;
}

int capture_channel::on_ostream_create(media_ostream& ostream, const ctx_event&) {
    ostream_ = media_ref(&ostream);
    return 0;
}

int capture_channel::fail(const mec_pack& pack, const char* reason) const {
    JME_ERR("mea__write_routine(%s, %s) %s", channel().describe().c_str(), describe_pack(pack).c_str(), reason);
    return -1;
}

int vid_capture_channel::begin(const mec_pack& pack, const ctx_event& event) {
    const video_yuv_fmt format{static_cast<uint32_t>(pack.format.width), static_cast<uint32_t>(pack.format.height)};
    return open(format.write(), pack, event);
}

int aud_capture_channel::begin(const mec_pack& pack, const ctx_event& event) {
    return open(audio_pcm_fmt{static_cast<uint32_t>(pack.format.sample_rate)}.write(), pack, event);
}

}  // namespace jme

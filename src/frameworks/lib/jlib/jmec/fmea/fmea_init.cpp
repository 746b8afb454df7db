/*
 * Registers the engine's channel classes with the media graph and carries the user's packs into
 * the capture ones. `mea_write_sample` checks channel and pack, then runs `write_routine` as a
 * call on the channel, which supplies the event that the routine passes on.
 */
#include "jmec/fmea/fmea_init.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmec/fmea/_fmea.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.fmea.fmea_init");

namespace jme {
namespace {

class fmea final : public media_plugin {
    using media_plugin::media_plugin;

    // The side that faces the engine has the protocol "io.function": there are calls there, not streams.
    int on_create(const media_params&) override {
        // The input side comes first, then the output side. `capture_channel` reads both: it
        // compares a pack's format with the input type by its beginning, so "aac" also admits
        // "aac/adts", and opens its stream with the output type. The chain stops at the first
        // class that cannot be added, and the plug-in then fails as a whole.
        const bool registered =
            add_class<vid_capture_channel>("vid_capture", "io.function:video/yuv/420p", "pack:video/yuv/420p") &&
            add_class<vid_h264_capture_channel>("vid_h264_capture", "io.function:video/h264", "pack:video/h264/nal") &&
            add_class<vid_play_channel>("vid_play", "pack:video/yuv/420p", "io.function:video/yuv/420p") &&
            add_class<coded_play_channel>("vid_h264_play", "pack:video/h264/nal", "io.function:video/h264") &&
            add_class<aud_capture_channel>("aud_capture", "io.function:audio/pcm", "pack:audio/pcm") &&
            add_class<aud_aac_capture_channel>("aud_aac_capture", "io.function:audio/aac", "pack:audio/aac/adts") &&
            add_class<aud_play_channel>("aud_play", "pack:audio/pcm", "io.function:audio/pcm") &&
            add_class<coded_play_channel>("aud_aac_play", "pack:audio/aac/adts", "io.function:audio/aac");
        return registered ? 0 : -1;
    }
};

}  // namespace

// `chl_` may turn out null here; `on_create` then refuses the channel.
mea_channel::mea_channel(const media_channel_origin& origin)
    : media_channel_handler(origin), chl_(chl_of(origin.channel)) {}

int fmea_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fmea>(factory, event);
}

int mea_write_sample(media_channel& channel, const mec_pack& pack) {
    // Null for a channel of another kind, such as a play channel, which cannot be written to from
    // here.
    const auto capture = media_channel_handler::of<capture_channel>(channel);
    if (!capture || pack.data.empty()) {
        JME_ERR("mea_write_sample(%s, %s) failed with invalid param.", channel.describe().c_str(),
                describe_pack(pack).c_str());
        return -1;
    }
    return media_channel_call(
        channel, [&](const ctx_event& event) { return capture->write_routine(pack, event); }, nullptr);
}

// The types are printed with explicit lengths, so they need no terminating NUL. A pack of 200
// bytes may read "pack[{chl_id[1024], type[audio/aac], data[200]}]".
std::string describe_pack(const mec_pack& pack) {
    return format("pack[{chl_id[%d], type[%.*s/%.*s], data[%zu]}]", pack.chl_id, JME_SV(pack.format.major),
                  JME_SV(pack.format.sub), pack.data.size());
}

}  // namespace jme

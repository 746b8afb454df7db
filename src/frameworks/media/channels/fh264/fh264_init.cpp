/*
 * Registers the H.264 encoder and decoder, which take each other's output format as input. If the
 * encoder cannot be added, the decoder is not tried and the creation fails.
 */
#include "fh264/fh264_init.h"

#include "fh264/h264_decode_channel.h"
#include "fh264/h264_encode_channel.h"

namespace jme {
namespace {

class fh264 final : public media_plugin {
    using media_plugin::media_plugin;

    int on_create(const media_params&) override {
        constexpr auto raw = "pack:video/yuv/420p";
        constexpr auto coded = "pack:video/h264/nal";
        const bool added = add_class<h264_encode_channel>("h264_encode", raw, coded, std::ref(channel_count_)) &&
                           add_class<h264_decode_channel>("h264_decode", coded, raw, std::ref(channel_count_));
        return added ? 0 : -1;
    }

    // Encoders and decoders share this one count, so their dump files are numbered in a single
    // series. Both classes are handed a reference to it, not a copy.
    h264_dump::counter channel_count_ = 0;
};

}  // namespace

int fh264_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fh264>(factory, event);
}

}  // namespace jme

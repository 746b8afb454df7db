/*
 * Passes each sample to an FLV1 decoder that is opened at creation, and writes the pictures that
 * come back. A write fails when decoding does or when the picture is dropped.
 */
#include "fflv/flv_decode_channel.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.fflv.flv_decode_channel");

namespace jme {

int flv_decode_channel::on_create(const ctx_event& event) {
    constexpr auto name = "flv_decode_channel_on_create";
    decoder_ = av_decoder::open(name, AV_CODEC_ID_FLV1);
    return decoder_ && prepare_output(name, event) ? 0 : -1;
}

int flv_decode_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    constexpr auto name = "flv_decode_channel_on_write";
    if (!open_output(name, event) || !check_output(name)) return -1;

    // Stays true when the decoder gives no picture, so such a sample counts as written.
    bool written = true;
    const int error = decoder_->decode(sample.data(), [&](const AVFrame& frame) {
        written = write_picture(name, frame, sample, event);
        // Tells the decoder whether to go on, since writing the picture can close the channel.
        return alive();
    });
    if (error != 0) {
        const std::string channel_text = channel().describe();
        JME_ERR_FOR(log_subject(), "%s(%s) failed when avcodec_decode_video2(): %s.", name, channel_text.c_str(),
                    decoder_->complaint().c_str());
    }
    return error == 0 && written ? 0 : -1;
}

}  // namespace jme

/*
 * Decodes Nellymoser samples with libavcodec and writes them on as 16-bit little-endian PCM. The
 * decoder is opened on creation and used by each write, while the output is prepared on creation
 * and checked again on each write. The callback given to the decoder fills the PCM sample, and
 * what it leaves behind decides whether the write succeeds.
 */
#include "fnellymoser/nellymoser_decode_channel.h"

#include <cmath>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.fnellymoser.nellymoser_decode_channel");

namespace jme {
namespace {

constexpr uint32_t stream_rate = 8000;
constexpr int max_packet_values = 1024;

// Has to pass before data[0] is read as packed floats.
bool is_usable(const AVFrame& frame) {
    return frame.format == AV_SAMPLE_FMT_FLT && frame.nb_samples <= max_packet_values;
}

void write_pcm(std::span<const float> values, span_writer out) {
    for (const float value : values) {
        // Full scale does not fit: 1.0 gives 32768, which is clamped to 32767, while -1.0 gives
        // -32768 and 0.5 gives 16384. Without the clamp the cast would wrap a loud positive value
        // to a negative one.
        out.le16(static_cast<uint16_t>(std::lrint(std::clamp(value * 32768, -32768.0F, 32767.0F))));
    }
}

}  // namespace

media_type_desc nellymoser_decode_channel::output_type() const {
    static const auto format = audio_pcm_fmt{stream_rate}.write();
    return {"audio", "pcm", format.size(), format};
}

int nellymoser_decode_channel::on_create(const ctx_event& event) {
    constexpr auto name = "nellymoser_decode_channel_on_event";
    decoder_ = av_decoder::open(name, AV_CODEC_ID_NELLYMOSER);
    if (!decoder_) return -1;
    // Should this fail, the first sample tries again.
    prepare_output(name, event);
    return 0;
}

int nellymoser_decode_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    constexpr auto name = "nellymoser_decode_channel_on_write";
    if (!open_output(name, event) || !check_output(name)) return -1;

    bool usable = true;
    media_ref<media_sample> pcm;
    const int error = decoder_->decode(sample.data(), [&](const AVFrame& frame) {
        usable = is_usable(frame);
        if (usable) {
            const std::span values(reinterpret_cast<const float*>(frame.data[0]), frame.nb_samples);
            pcm = make_sample(name, values.size() * sizeof(int16_t), sample);
            if (pcm) write_pcm(values, span_writer(pcm->data()));
        }
        return true;
    });
    if (error != 0 || !usable) {
        const std::string channel_text = channel().describe();
        JME_ERR_FOR(log_subject(), "%s(%s) failed when avcodec_decode_audio2(): %s.", name, channel_text.c_str(),
                    decoder_->complaint().c_str());
        return -1;
    }
    // Reached without a log line here when the packet gave no frame or the sample could not be
    // made.
    if (!pcm) return -1;
    write_sample(*pcm, event);
    return 0;
}

}  // namespace jme

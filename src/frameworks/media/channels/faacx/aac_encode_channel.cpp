/*
 * Cuts incoming PCM into frames of one fixed length and writes each coded frame as a sample of its
 * own. on_write opens the encoder from the first readable format, fills frame_ and calls
 * encode_frame whenever it is full. A frame left partly filled waits for the next write, along
 * with the sample that its first value came from, which later gives the coded frame its times.
 */
#include "faacx/aac_encode_channel.h"

#include <cstring>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.faacx.aac_encode_channel");

namespace jme {
namespace {

constexpr auto write_name = "aac_encode_channel_on_write";
constexpr uint32_t kbps = 16;

enum result { invalid = -1, not_encoded = -2, no_output = -3 };

}  // namespace

media_type_desc aac_encode_channel::output_type() const {
    return {"audio", "aac/adts", audio_aac_fmt::size};
}

int aac_encode_channel::on_create(const ctx_event& event) {
    return prepare_output("aac_encode_channel_on_create", event) ? 0 : no_output;
}

int aac_encode_channel::open_encoder(const media_sample& sample) {
    const auto format = audio_pcm_fmt::read(sample.type().format);
    if (!format) {
        JME_ERR("%s(%s) invalid param.", write_name, channel().describe().c_str());
        return invalid;
    }
    byte_span config;
    encoder_ = jaace_create({.kbps = kbps, .channels = 1, .sample_rate = format->sample_rate, .adts = true}, config);
    if (!encoder_) {
        JME_ERR("%s(%s) failed when jaace_create().", write_name, channel().describe().c_str());
        return not_encoded;
    }
    sample_rate_ = format->sample_rate;
    // The stream was made with only the size of its format block, because the rate and the
    // encoder's configuration are not known before this point.
    set_output_format(*audio_aac_fmt{sample_rate_, kbps, to_vector(config)}.write());
    return 0;
}

int aac_encode_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    if (!open_output(write_name, event)) return no_output;
    if (!check_output(write_name)) return invalid;
    if (const int error = encoder_ ? 0 : open_encoder(sample)) return error;

    const size_t values = sample.size() / sizeof(int16_t);
    // Writing a frame can close the channel, so each round asks again whether it is alive.
    for (size_t taken = 0; taken < values && alive();) {
        if (filled_ == 0) {
            // The reference keeps the sample beyond this call, as the frame may be completed by a
            // later one.
            origin_ = media_ref(&sample);
            origin_offset_ = taken;
        }
        // If the frame lacks 100 values and a new sample has 250, the first round takes 100 and
        // codes the frame, and the next starts a frame at offset 100.
        const size_t count = std::min(values - taken, frame_.size() - filled_);
        std::memcpy(&frame_[filled_], &sample.data()[taken * sizeof(int16_t)], count * sizeof(int16_t));
        taken += count;
        filled_ += count;
        if (const int error = filled_ == frame_.size() ? encode_frame(event) : 0) return error;
    }
    return 0;
}

int aac_encode_channel::encode_frame(const ctx_event& event) {
    // Emptied first, so that the next value starts a new frame even when a step below fails. The
    // values in frame_ stay in place for the encoder.
    filled_ = 0;
    const auto origin = std::move(origin_);

    std::span<uint8_t> coded = coded_;
    if (jaace_encode(*encoder_, frame_, coded) != jaace_ok) {
        JME_ERR("%s(%s) encode failed.", write_name, channel().describe().c_str());
        return not_encoded;
    }
    // The first frames begin before the first value, with the encoder's lead-in. Sent, they would be stamped before
    // the stream's start, which receivers cannot place.
    if (frames_coded_++ * jaace_frame_samples < jaace_delay_samples) return 0;
    const auto frame = make_sample(write_name, coded.size(), *origin);
    if (!frame) return no_output;
    std::ranges::copy(coded, frame->data().begin());

    // A frame is stamped with the time of the sound that a decoder makes of it, which the encoder's delay puts before
    // the first value that went in with it.
    const int64_t sound_start = static_cast<int64_t>(origin_offset_) - static_cast<int64_t>(jaace_delay_samples);
    // The arithmetic is signed because the start is often negative: were the delay 1024 values,
    // offset 0 at 16000 Hz would give -64 ms. As uint32_t that wraps to 4294967232, and adding it
    // modulo 2^32 takes 64 off the time stamp.
    const auto offset_ms = static_cast<int32_t>(sound_start * 1000 / static_cast<int64_t>(sample_rate_));
    frame->time_stamp += static_cast<uint32_t>(offset_ms);
    // A wall clock of zero stays zero instead of becoming a time near it.
    if (frame->wall_clock != 0) frame->wall_clock += offset_ms;
    write_sample(*frame, event);
    return 0;
}

}  // namespace jme

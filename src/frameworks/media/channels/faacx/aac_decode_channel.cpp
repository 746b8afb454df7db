#include "faacx/aac_decode_channel.h"

#include <cstring>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.faacx.aac_decode_channel");

namespace jme {
namespace {

constexpr auto write_name = "aac_decode_channel_on_write";

enum create_error { output_refused = -3 };
enum write_error { no_output = -1, no_decoder = -2, not_decoded = -3, no_sample = -4, refused_stream = -5 };

/// The weights in Q15 of the mono mix-down of ITU-R BS.775, by the channels of the standard configurations in the
/// order that they are decoded: centre, front pair, then the surround channel or pair. A single surround channel
/// counts as a pair of 1/sqrt(2) each, so that it weighs as much as a front one. The LFE channel is left out.
constexpr int32_t full = 1 << 15;
constexpr int32_t front = 23170;  // 1/sqrt(2)
constexpr int32_t surround = full / 2;
constexpr std::array<std::array<int32_t, aacdec_state::max_channels>, aacdec_state::max_channels + 1> mono_weights = {{
    {},
    {},
    {},
    {full, front, front},
    {full, front, front, front},
    {full, front, front, surround, surround},
    {full, front, front, surround, surround, 0},
}};

/// Mono from interleaved `pcm` of `channels`, in place: what comes out is the first `pcm.size() / channels` values.
void mix_to_mono(std::span<int16_t> pcm, unsigned channels) {
    const size_t count = pcm.size() / channels;
    if (channels <= 2) {
        for (size_t i = 0; i < count; ++i) pcm[i] = pcm[i * channels];
        return;
    }
    const auto& weights = mono_weights[channels];
    for (size_t i = 0; i < count; ++i) {
        // Full scale on every channel comes to more than 32 bits hold.
        int64_t sum = 1 << 14;
        for (unsigned c = 0; c < channels; ++c) sum += int64_t{weights[c]} * pcm[i * channels + c];
        pcm[i] = static_cast<int16_t>(std::clamp(sum >> 15, int64_t{INT16_MIN}, int64_t{INT16_MAX}));
    }
}

/// What the decoder cannot decode in the stream, in words. An ADTS header has room for less than the configuration that
/// came with the stream, so that is looked at too.
std::string unsupported_in(const jaacd_info& stream, const jaacd_desc& desc, const media_sample& sample) {
    std::string unsupported = jaacd_unsupported(stream);
    if (!unsupported.empty() || !desc.adts) return unsupported;
    const auto format = audio_aac_fmt::read(sample.type().format);
    if (!format || format->dec_spec.empty()) return unsupported;
    const auto configured = jaacd_stream_info({.adts = false, .data = format->dec_spec});
    return configured ? jaacd_unsupported(*configured) : unsupported;
}

}  // namespace

media_type_desc aac_decode_channel::output_type() const {
    return {"audio", "pcm", audio_pcm_fmt::size};
}

int aac_decode_channel::on_create(const ctx_event& event) {
    return prepare_output("aac_decode_channel_on_create", event) ? 0 : output_refused;
}

std::optional<jaacd_desc> aac_decode_channel::new_configuration(const media_istream& istream,
                                                                const media_sample& sample) {
    jaacd_desc desc;
    if (istream.type()->sub == "aac/adts") {
        desc = {.adts = true, .data = sample.data()};
    } else {
        // Raw input is described by its format block, which seldom changes; a stream without one cannot be opened yet.
        const byte_span block = sample.type().format;
        if ((decoder_ || refused_) && std::ranges::equal(block, format_)) return std::nullopt;
        format_.assign(block.begin(), block.end());
        auto format = audio_aac_fmt::read(block);
        if (!format) return std::nullopt;
        config_ = std::move(format->dec_spec);
        desc = {.adts = false, .data = config_};
    }
    if (const jaacd_info* const current = decoder_ ? &info_ : refused_ ? &*refused_ : nullptr) {
        const auto stream = jaacd_stream_info(desc);
        if (!stream || same_stream(*stream, *current)) return std::nullopt;
    }
    return desc;
}

int aac_decode_channel::open_decoder(const jaacd_desc& desc, const media_sample& sample, const ctx_event& event) {
    refused_.reset();
    if (const auto stream = jaacd_stream_info(desc)) {
        if (const std::string unsupported = unsupported_in(*stream, desc, sample); !unsupported.empty()) {
            decoder_.reset();
            refused_ = stream;
            refuse_track(write_name, unsupported, sample, event);
            return refused_stream;
        }
    }
    decoder_ = jaacd_create(desc, info_);
    if (!decoder_) {
        JME_ERR_FOR(log_subject(), "%s(%s) failed when jaacd_create().", write_name, channel().describe().c_str());
        return no_decoder;
    }
    set_output_format(audio_pcm_fmt{info_.sample_rate}.write());
    return 0;
}

int aac_decode_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (!open_output(write_name, event) || !check_output(write_name)) return no_output;
    if (const auto desc = new_configuration(istream, sample)) {
        if (const int result = open_decoder(*desc, sample, event); result != 0) return result;
    }
    if (refused_) return refused_stream;
    if (!decoder_) return 0;

    std::span<int16_t> pcm = pcm_;
    if (const int error = jaacd_decode(*decoder_, sample.data(), pcm)) {
        const std::string channel_text = channel().describe();
        JME_ERR_FOR(log_subject(), "%s(%s) decode aac failed with err[%d].", write_name, channel_text.c_str(), error);
        return not_decoded;
    }
    if (pcm.empty()) return 0;

    const unsigned channels = std::max<unsigned>(info_.channels, 1);
    mix_to_mono(pcm, channels);
    const size_t count = pcm.size() / channels;
    const auto mono = make_sample(write_name, count * sizeof(int16_t), sample);
    if (!mono) return no_sample;
    std::memcpy(mono->data().data(), pcm.data(), mono->size());
    write_sample(*mono, event);
    return 0;
}

}  // namespace jme

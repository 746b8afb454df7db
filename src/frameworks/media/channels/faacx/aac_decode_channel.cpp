#include "faacx/aac_decode_channel.h"

#include <cstring>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.faacx.aac_decode_channel");

namespace jme {
namespace {

constexpr auto write_name = "aac_decode_channel_on_write";

enum create_error { output_refused = -3 };
enum write_error { no_output = -1, no_decoder = -2, not_decoded = -3, no_sample = -4 };

}  // namespace

media_type_desc aac_decode_channel::output_type() const {
    return {"audio", "pcm", audio_pcm_fmt::size};
}

int aac_decode_channel::on_create(const ctx_event& event) {
    return prepare_output("aac_decode_channel_on_create", event) ? 0 : output_refused;
}

/// A raw stream whose configuration has not come yet is no failure, though it leaves the decoder unopened.
int aac_decode_channel::open_decoder(const media_istream& istream, const media_sample& sample) {
    if (istream.type()->sub == "aac/adts") {
        decoder_ = jaacd_create({.adts = true, .data = sample.data()}, info_);
    } else if (const auto format = audio_aac_fmt::read(sample.type().format)) {
        decoder_ = jaacd_create({.adts = false, .data = format->dec_spec}, info_);
    } else {
        return 0;
    }
    if (!decoder_) {
        JME_ERR("%s(%s) failed when jaacd_create().", write_name, channel().describe().c_str());
        return no_decoder;
    }
    set_output_format(audio_pcm_fmt{info_.sample_rate}.write());
    return 0;
}

int aac_decode_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (!open_output(write_name, event) || !check_output(write_name)) return no_output;
    if (!decoder_) {
        if (const int result = open_decoder(istream, sample); !decoder_) return result;
    }

    std::span<int16_t> pcm = pcm_;
    if (const int error = jaacd_decode(*decoder_, sample.data(), pcm)) {
        JME_ERR("%s(%s) decode aac failed with err[%d].", write_name, channel().describe().c_str(), error);
        return not_decoded;
    }
    if (pcm.empty()) return 0;

    const size_t count = pcm.size() / info_.channels;
    const auto mono = make_sample(write_name, count * sizeof(int16_t), sample);
    if (!mono) return no_sample;
    for (size_t i = 0; i < count; ++i) pcm[i] = pcm[i * info_.channels];
    std::memcpy(mono->data().data(), pcm.data(), mono->size());
    write_sample(write_name, *mono, event);
    return 0;
}

}  // namespace jme

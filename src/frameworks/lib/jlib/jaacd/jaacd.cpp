#include "jaacd/jaacd.h"

#include "jcore/log/printf_ex.h"
#include "jmedia_format/audio_aac.h"

JME_LOG_TAG("lib.jlib.jaacd.jaacd");

namespace jme {
namespace {

constexpr size_t adts_crc_size = 2;

std::optional<jaacd_info> read_stream_info(const jaacd_desc& desc) {
    if (desc.adts) {
        jfmt_aac_adts_header header;
        if (jfmt_audio_aac_adts_header_decode(desc.data, header) != 0) return std::nullopt;
        return jaacd_info{.channels = header.channel_configuration, .sample_rate = header.sample_rate};
    }
    jfmt_aac_config config;
    if (jfmt_audio_aac_config_decode(desc.data, config) != 0) return std::nullopt;
    return jaacd_info{.channels = config.channels, .sample_rate = config.sample_rate};
}

std::optional<byte_span> adts_payload(byte_span frame) {
    byte_reader in(frame);
    const bool protection_absent = in.be16() & 1;
    in.skip(aac_adts_header_size - in.position() + (protection_absent ? 0 : adts_crc_size));
    return in.ok() ? std::optional(in.rest()) : std::nullopt;
}

}  // namespace

bool jaacd_decoder::set_param(const jaacd_desc& desc, jaacd_info& info) {
    const auto stream = read_stream_info(desc);
    if (!stream) {
        JME_ERR("jaacd__set_param(adts[%d], len[%zu]) failed when jfmt_audio_aac_%s_decode().", desc.adts,
                desc.data.size(), desc.adts ? "adts_header" : "config");
        return false;
    }
    const aac_frame_info params{.channels = stream->channels, .sample_rate = stream->sample_rate};
    if (aacdec_set_raw_params(core_, false, params) != aacdec_result::ok) {
        JME_ERR("jaacd__set_param(adts[%d], len[%zu]) failed when set params().", desc.adts, desc.data.size());
        return false;
    }
    adts_ = desc.adts;
    info = *stream;
    return true;
}

std::unique_ptr<jaacd_decoder> jaacd_create(const jaacd_desc& desc, jaacd_info& info) {
    if (desc.data.empty()) {
        JME_ERR("jaacd_create() failed with invalid param.");
        return nullptr;
    }
    auto decoder = std::make_unique<jaacd_decoder>();
    if (!decoder->set_param(desc, info)) {
        JME_ERR("jaacd_create() failed when init aac codec.");
        return nullptr;
    }
    return decoder;
}

jaacd_result jaacd_decode(jaacd_decoder& decoder, byte_span in, std::span<int16_t>& out) {
    auto blocks = decoder.adts_ ? adts_payload(in) : in;
    if (in.empty() || out.empty() || !blocks) {
        JME_ERR("jaacd_decode(in[%zu], out[%zu]) failed with invalid param.", in.size(), out.size_bytes());
        return jaacd_invalid;
    }

    const auto block_size = static_cast<size_t>(aacdec_get_frame_info(decoder.core_).output_samples);
    size_t written = 0;
    for (; !blocks->empty(); written += block_size) {
        if (out.size() - written < block_size) {
            JME_ERR("jaacd_decode(in[%zu], out[%zu]) buffer overflow.", in.size(), out.size_bytes());
            return jaacd_overflow;
        }
        // A channel that the block lacks must be silent, not whatever the buffer held.
        const auto pcm = out.subspan(written, block_size);
        std::ranges::fill(pcm, int16_t{0});
        if (const auto result = aacdec_decode(decoder.core_, *blocks, pcm); result != aacdec_result::ok) {
            JME_ERR("jaacd_decode(in[%zu], out[%zu]) decode aac failed with err[%d].", in.size(), out.size_bytes(),
                    static_cast<int>(result));
            return jaacd_failed;
        }
    }
    out = out.first(written);
    return jaacd_ok;
}

}  // namespace jme

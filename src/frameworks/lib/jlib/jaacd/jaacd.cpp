#include "jaacd/jaacd.h"

#include "jcore/container/bits.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/audio_aac.h"

JME_LOG_TAG("lib.jlib.jaacd.jaacd");

namespace jme {
namespace {

constexpr unsigned crc_bits = 16;

/// The raw data blocks of an ADTS frame, as far as its header says that the frame reaches.
struct adts_frame {
    byte_span blocks;
    unsigned block_count = 0;
    bool block_crcs = false;  ///< each block is followed by its CRC word
};

std::optional<adts_frame> read_adts_frame(byte_span frame) {
    bit_reader in(frame);
    in.skip(12 + 1 + 2);  // sync word, ID, layer
    const bool protection_absent = in.flag();
    in.skip(2 + 4 + 1 + 3 + 4);  // profile, rate, private bit, channels, copyright bits
    const auto frame_length = static_cast<size_t>(in.read(13));
    in.skip(11);  // buffer fullness
    const unsigned block_count = in.read(2) + 1;
    // With several blocks the header lists where the later ones begin, ahead of its own CRC.
    if (!protection_absent) in.skip(crc_bits * block_count);
    const auto header_size = static_cast<size_t>(in.position() / 8);
    if (!in.ok()) return std::nullopt;

    // What follows the frame belongs to no block of it. A length that does not even cover the header says nothing.
    const size_t end = frame_length < header_size ? frame.size() : std::min(frame_length, frame.size());
    return adts_frame{frame.subspan(header_size, end - header_size), block_count,
                      !protection_absent && block_count > 1};
}

}  // namespace

std::optional<jaacd_info> jaacd_stream_info(const jaacd_desc& desc) {
    if (desc.adts) {
        jfmt_aac_adts_header header;
        if (jfmt_audio_aac_adts_header_decode(desc.data, header) != 0) return std::nullopt;
        // The header's profile is the object type less one.
        return jaacd_info{.channels = header.channel_configuration,
                          .sample_rate = header.sample_rate,
                          .object_type = static_cast<uint8_t>(header.profile + 1)};
    }
    jfmt_aac_config config;
    if (jfmt_audio_aac_config_decode(desc.data, config) != 0) return std::nullopt;
    return jaacd_info{
        .channels = config.channels, .sample_rate = config.sample_rate, .object_type = config.object_type};
}

std::string jaacd_unsupported(const jaacd_info& stream) {
    static constexpr std::array<std::string_view, 5> object_names = {"", "AAC Main profile", "", "AAC SSR profile",
                                                                     "AAC LTP profile"};
    // Spectral band replication and parametric stereo ride on an AAC-LC core, which plays on its own.
    constexpr std::array<uint8_t, 3> lc_cores = {aac_object_type_lc, 5, 29};
    if (std::ranges::find(lc_cores, stream.object_type) == lc_cores.end()) {
        if (stream.object_type < object_names.size() && !object_names[stream.object_type].empty()) {
            return std::string(object_names[stream.object_type]);
        }
        return format("AAC object type %u", stream.object_type);
    }
    if (stream.channels == 7) return "7.1 sound";
    if (stream.channels > aacdec_state::max_channels) return format("AAC channel configuration %u", stream.channels);
    return {};
}

bool jaacd_decoder::set_param(const jaacd_desc& desc, jaacd_info& info) {
    const auto stream = jaacd_stream_info(desc);
    if (!stream) {
        JME_ERR("jaacd__set_param(adts[%d], len[%zu]) failed when jfmt_audio_aac_%s_decode().", desc.adts,
                desc.data.size(), desc.adts ? "adts_header" : "config");
        return false;
    }
    if (const std::string unsupported = jaacd_unsupported(*stream); !unsupported.empty()) {
        JME_ERR("jaacd__set_param(adts[%d], len[%zu]) failed with unsupported %s.", desc.adts, desc.data.size(),
                unsupported.c_str());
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
        // set_param has said why; the channel says which.
        JME_TRACE("jaacd_create() failed when init aac codec.");
        return nullptr;
    }
    return decoder;
}

jaacd_result jaacd_decode(jaacd_decoder& decoder, byte_span in, std::span<int16_t>& out) {
    const auto frame = decoder.adts_ ? read_adts_frame(in) : adts_frame{in, UINT32_MAX};
    if (in.empty() || out.empty() || !frame) {
        JME_ERR("jaacd_decode(in[%zu], out[%zu]) failed with invalid param.", in.size(), out.size_bytes());
        return jaacd_invalid;
    }

    const auto block_size = static_cast<size_t>(aacdec_get_frame_info(decoder.core_).output_samples);
    size_t written = 0;
    byte_span blocks = frame->blocks;
    for (unsigned block = 0; block < frame->block_count && !blocks.empty(); ++block, written += block_size) {
        if (out.size() - written < block_size) {
            JME_ERR("jaacd_decode(in[%zu], out[%zu]) buffer overflow.", in.size(), out.size_bytes());
            return jaacd_overflow;
        }
        // A channel that the block lacks must be silent, not whatever the buffer held.
        const auto pcm = out.subspan(written, block_size);
        std::ranges::fill(pcm, int16_t{0});
        if (const auto result = aacdec_decode(decoder.core_, blocks, pcm); result != aacdec_result::ok) {
            // The channel that decodes says it, with its name.
            JME_TRACE("jaacd_decode(in[%zu], out[%zu]) decode aac failed with err[%d].", in.size(), out.size_bytes(),
                      static_cast<int>(result));
            return jaacd_failed;
        }
        if (frame->block_crcs) blocks = blocks.subspan(std::min<size_t>(blocks.size(), crc_bits / 8));
    }
    out = out.first(written);
    return jaacd_ok;
}

}  // namespace jme

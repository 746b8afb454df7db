/*
 * Turns the user's AAC packs into samples that start with an ADTS header. The first usable pack
 * passes through `begin`, which learns the sample rate, the channels and the decoder
 * configuration, from either the pack's header or its separate config, and opens the stream with
 * them. `make_sample` then relies on these values for packs without a header.
 */
#include <algorithm>

#include "jmec/fmea/_fmea.h"
#include "jmedia_format/audio_aac.h"

namespace jme {
namespace {

/// The pack does not tell its bit rate, and receivers expect a number there.
constexpr uint32_t nominal_kbps = 16;

bool has_adts_header(const mec_pack& pack) {
    return pack.format.sub == "aac/adts";
}

}  // namespace

int aud_aac_capture_channel::begin(const mec_pack& pack, const ctx_event& event) {
    // A pack that cannot be read opens no stream, so the next pack gets another try.
    if ((has_adts_header(pack) ? read_adts_header(pack) : read_config(pack)) != 0) return -1;
    format_.kbps = nominal_kbps;
    return open(*format_.write(), pack, event);
}

int aud_aac_capture_channel::read_adts_header(const mec_pack& pack) {
    jfmt_aac_adts_header header;
    // A header without a usable sample rate is refused too, as the configuration is built from
    // that rate.
    if (jfmt_audio_aac_adts_header_decode(pack.data, header) != 0 || header.sample_rate == 0) {
        return fail(pack, "failed when jfmt_audio_aac_adts_header_decode().");
    }
    std::array<uint8_t, audio_aac_fmt::max_dec_spec> config{};
    // The result is the length in bytes, or negative on failure; only that many bytes of the
    // buffer are kept.
    const int size =
        jfmt_audio_aac_config_encode(config, aac_object_type_lc, header.sample_rate, header.channel_configuration);
    if (size < 0) return fail(pack, "failed when jfmt_audio_aac_config_encode().");

    format_.sample_rate = header.sample_rate;
    format_.dec_spec.assign(config.begin(), config.begin() + size);
    // Needed when later packs come without headers, since the form is tested anew for each pack.
    channels_ = header.channel_configuration;
    return 0;
}

int aud_aac_capture_channel::read_config(const mec_pack& pack) {
    const byte_span given = pack.format.config;
    if (given.empty() || given.size() > audio_aac_fmt::max_dec_spec) return fail(pack, "invalid aac format data.");
    jfmt_aac_config config;
    if (jfmt_audio_aac_config_decode(given, config) != 0) {
        return fail(pack, "failed when jfmt_audio_aac_config_decode().");
    }
    format_.sample_rate = config.sample_rate;
    // Copied, because `format_` outlives the pack.
    format_.dec_spec = to_vector(given);
    channels_ = config.channels;
    return 0;
}

media_ref<media_sample> aud_aac_capture_channel::make_sample(const media_type_ref& type, const mec_pack& pack) {
    if (has_adts_header(pack)) return media_sample_create(type, pack.data);

    media_ref<media_sample> sample = media_sample_create(type, std::ssize(pack.data) + int64_t{aac_adts_header_size});
    // The header comes first and carries the frame's length, so it needs the payload's size. A
    // null result makes `write_routine` refuse the pack.
    if (!sample || !aac_write_adts_header(sample->data(), format_.sample_rate, channels_, pack.data.size())) {
        return nullptr;
    }
    std::ranges::copy(pack.data, sample->data().begin() + aac_adts_header_size);
    return sample;
}

}  // namespace jme

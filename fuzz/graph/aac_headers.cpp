/*
 * Reads the input as an ADTS header, which may not claim more bytes than there are, and then as a
 * configuration, whose sample rate must survive being encoded and decoded again.
 */
#include "fuzz.h"
#include "jmedia_format/audio_aac.h"

void jme::fuzz(byte_span input) {
    jfmt_aac_adts_header header;
    if (jfmt_audio_aac_adts_header_decode(input, header) == 0) FUZZ_CHECK(header.header_length <= input.size());

    jfmt_aac_config config, again;
    if (jfmt_audio_aac_config_decode(input, config) != 0) return;
    uint8_t written[5];
    FUZZ_CHECK(jfmt_audio_aac_config_encode(written, config.object_type, config.sample_rate, config.channels) > 0);
    FUZZ_CHECK(jfmt_audio_aac_config_decode(written, again) == 0 && again.sample_rate == config.sample_rate);
}

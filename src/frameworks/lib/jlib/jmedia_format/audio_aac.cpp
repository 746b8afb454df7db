/*
 * Packs and unpacks the two bit layouts that describe AAC audio, the decoder config and the ADTS
 * frame header. Both share one table of sample rates, in which a rate's position is its index in
 * the bits. The decoders fill a caller's structure field by field, so after a failure it may be
 * partly written. The config has an escape index for rates outside the table, followed by the rate
 * itself.
 */
#include "jmedia_format/audio_aac.h"

#include <algorithm>
#include <array>

#include "jcore/container/bits.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jmedia_format.audio_aac");

namespace jme {
namespace {

// The order is part of the format: 48000 must stay at index 3 and 44100 at index 4, or written
// headers would name the wrong rate.
constexpr std::array<uint32_t, 12> sample_rates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                   24000, 22050, 16000, 12000, 11025, 8000};
constexpr uint32_t explicit_rate_index = 15;
constexpr size_t short_config_size = 2;

constexpr uint32_t adts_syncword = 0xfff;
constexpr int adts_id_mpeg2 = 1;
constexpr uint32_t adts_variable_bit_rate = 0x7ff;

uint32_t frequency_index(uint32_t sample_rate) {
    const int index = jfmt_audio_aac_sample_rate_index(sample_rate);
    return index < 0 ? explicit_rate_index : index;
}

// Takes the reader by value, placed at the syncword, and reads in the order of the bits. The fixed
// part is 56 bits, or 7 bytes; a CRC makes it 9 bytes for one block and 15 for four. The reads are
// not checked singly, so the fields count only if ok() holds at the end.
bool read_adts_fields(bit_reader in, jfmt_aac_adts_header& header) {
    header.syncword = in.read(12);
    header.id = in.read(1);
    header.layer = in.read(2);
    header.protection_absent = in.read(1);
    header.profile = in.read(2);
    header.sampling_frequency_index = in.read(4);
    header.private_bit = in.read(1);
    header.channel_configuration = in.read(3);
    header.original_copy = in.read(1);
    header.home = in.read(1);
    in.skip(2);  // copyright identification
    header.aac_frame_length = in.read(13);
    header.adts_buffer_fullness = in.read(11);
    // The two bits store the count less one, so 0 means one block.
    header.number_of_raw_data_blocks_in_frame = in.read(2) + 1;
    if (!header.protection_absent) {
        // With several blocks, the header says where each later one begins before it gives its own CRC.
        in.skip(16 * (header.number_of_raw_data_blocks_in_frame - 1));
        header.crc = in.read(16);
    }

    if (header.sampling_frequency_index < sample_rates.size()) {
        header.sample_rate = sample_rates[header.sampling_frequency_index];
    }
    // The reader counts from the syncword, so the skipped bytes are added: a header without CRC
    // found at offset 3 gives 10.
    header.header_length = header.header_start + static_cast<size_t>(in.position() / 8);
    return in.ok();
}

}  // namespace

int jfmt_audio_aac_sample_rate_index(uint32_t sample_rate) {
    const auto found = std::ranges::find(sample_rates, sample_rate);
    return found != sample_rates.end() ? static_cast<int>(found - sample_rates.begin()) : -1;
}

int jfmt_audio_aac_config_decode(byte_span data, jfmt_aac_config& config) {
    if (data.size() < short_config_size) return -1;
    bit_reader in(data);
    config.object_type = in.read(5);
    config.frequency_index = in.read(4);
    config.channels = in.read(4);
    // The three fields take 13 bits; this skips the other 3, so that a written-out rate is read
    // from the third byte.
    in.align();

    if (config.frequency_index < sample_rates.size()) {
        config.sample_rate = sample_rates[config.frequency_index];
        return 0;
    }
    // Indexes 12 to 14 have no rate here and fail. Index 15 needs 24 more bits.
    if (config.frequency_index != explicit_rate_index || in.remaining() < 24) return -1;
    config.sample_rate = in.read(24);
    return 0;
}

int jfmt_audio_aac_config_encode(std::span<uint8_t> buffer, int object_type, uint32_t sample_rate, int channels) {
    if (buffer.size() < short_config_size) {
        JME_ERR("jfmt_audio_aac_config_encode(size[%zu]) failed with invalid param.", buffer.size());
        return -1;
    }
    const uint32_t index = frequency_index(sample_rate);
    span_writer out(buffer);
    // AAC-LC at 44100 Hz in stereo gives 2 << 11 | 4 << 7 | 2 << 3, which is 0x1210. The masks
    // keep a large object type or channel count out of the neighbouring fields.
    out.be16((object_type & 0x1f) << 11 | index << 7 | (channels & 0xf) << 3);
    if (index == explicit_rate_index) {
        JME_WARN("jfmt_audio_aac_config_encode(sample_frequency[%u]) not stand sample frequency.", sample_rate);
        out.be24(sample_rate);
    }
    if (!out.ok()) {
        JME_ERR("jfmt_audio_aac_config_encode(size[%zu]) buffer overflow, at least need 5 bytes buf.", buffer.size());
        return -2;
    }
    return static_cast<int>(out.size());
}

int jfmt_audio_aac_adts_header_decode(byte_span data, jfmt_aac_adts_header& header) {
    if (data.size() < aac_adts_header_size) return -1;
    // The strict comparison asks for a byte of payload after the header, so a buffer of exactly 7
    // bytes passes the size check above but still gives -2.
    for (size_t start = 0; start + aac_adts_header_size < data.size(); ++start) {
        const bit_reader in(data.subspan(start));
        // Only the 12 sync bits are compared. The first match decides the result, and the search
        // does not go on if its header turns out to be cut short.
        if (in.peek(12) != adts_syncword) continue;
        header.header_start = start;
        return read_adts_fields(in, header) ? 0 : -2;
    }
    return -2;
}

int jfmt_audio_aac_adts_header_encode(std::span<uint8_t> buffer, int id, int layer, int profile, uint32_t sample_rate,
                                      int channels, size_t payload_length) {
    // The length field has 13 bits and counts the header too: 7 + 8184 is 8191, the largest value
    // that fits.
    if (buffer.size() < aac_adts_header_size || payload_length > aac_adts_max_payload) return -1;

    // All 56 bits fit one word, which spares every frame the vector of a `bit_writer`.
    uint64_t bits = 0;
    // Appends the low `count` bits of a value below those already there. The counts of all the
    // calls must add up to 56, or each field would land in the wrong place.
    const auto put = [&](uint64_t value, unsigned count) { bits = bits << count | (value & ((1u << count) - 1)); };
    put(adts_syncword, 12);
    put(id, 1);
    put(layer, 2);
    put(1, 1);  // protection_absent
    put(profile, 2);
    put(frequency_index(sample_rate), 4);
    put(0, 1);  // private_bit
    put(channels, 3);
    put(0, 4);  // original_copy, home, copyright identification
    put(aac_adts_header_size + payload_length, 13);
    put(adts_variable_bit_rate, 11);
    put(0, 2);  // one raw data block
    span_writer(buffer).big_endian(bits, aac_adts_header_size);
    return 0;
}

bool aac_write_adts_header(std::span<uint8_t> buffer, uint32_t sample_rate, int channels, size_t payload_length,
                           int object_type) {
    // The header has room for the four oldest object types; the others that have a header at all extend an LC core.
    constexpr int last_in_header = 4;
    // The field holds the object type less one, so LC, type 2, is written as 1. Type 5 does not
    // fit and is written as LC too.
    const int profile = object_type >= 1 && object_type <= last_in_header ? object_type - 1 : aac_adts_profile_lc;
    return jfmt_audio_aac_adts_header_encode(buffer, adts_id_mpeg2, 0, profile, sample_rate, channels,
                                             payload_length) == 0;
}

}  // namespace jme

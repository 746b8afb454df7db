// AAC stream parameters as bytes: the AudioSpecificConfig and the ADTS frame header. Any thread may call these.
#pragma once

#include <cstdint>
#include <span>

#include "jcore/container/bytes.h"

namespace jme {

inline constexpr int aac_object_type_lc = 2;
inline constexpr int aac_adts_profile_lc = 1;
inline constexpr size_t aac_adts_header_size = 7;
inline constexpr size_t aac_adts_max_payload = 8184;

struct jfmt_aac_config {
    uint8_t object_type = 0;
    uint8_t frequency_index = 0;  ///< 15 when the rate is written out
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

struct jfmt_aac_adts_header {
    size_t header_start = 0;   ///< the offset of the header in the buffer
    size_t header_length = 0;  ///< the offset of the payload: skipped bytes, the header and its CRC words
    uint16_t syncword = 0;
    uint8_t id = 0;
    uint8_t layer = 0;
    uint8_t protection_absent = 0;
    uint8_t private_bit = 0;
    uint8_t profile = 0;
    uint8_t sampling_frequency_index = 0;
    uint32_t sample_rate = 0;  ///< left alone for an index that has no rate
    uint8_t channel_configuration = 0;
    uint8_t original_copy = 0;
    uint8_t home = 0;
    uint16_t aac_frame_length = 0;  ///< header and payload, as the header claims them
    uint16_t adts_buffer_fullness = 0;
    uint8_t number_of_raw_data_blocks_in_frame = 0;  ///< 1 to 4
    uint16_t crc = 0;
};

/// 0 to 11, or -1 for a rate that is not one of the standard's.
int jfmt_audio_aac_sample_rate_index(uint32_t sample_rate);

/// 0, or -1 for too few bytes or an index without a rate.
int jfmt_audio_aac_config_decode(byte_span data, jfmt_aac_config& config);

/// Writes 2 bytes, or 5 for a rate outside the table, and returns how many. The long form is this system's own: the
/// rate follows the channels. -1 when not even 2 bytes fit, -2 when the 5 do not.
int jfmt_audio_aac_config_encode(std::span<uint8_t> buffer, int object_type, uint32_t sample_rate, int channels);

/// Decodes the first header that has at least one byte after it. 0; -1 for fewer than 7 bytes; -2 when there is none.
int jfmt_audio_aac_adts_header_decode(byte_span data, jfmt_aac_adts_header& header);

/// Writes a header without CRC into the first 7 bytes. 0, or -1 for a shorter buffer or a payload that is too long.
int jfmt_audio_aac_adts_header_encode(std::span<uint8_t> buffer, int id, int layer, int profile, uint32_t sample_rate,
                                      int channels, size_t payload_length);

/// The header that the sources of the graph put before a bare frame: MPEG-2, with the profile of the stream's object
/// type (AAC-LC for an extension of an LC core). False where the above gives -1.
bool aac_write_adts_header(std::span<uint8_t> buffer, uint32_t sample_rate, int channels, size_t payload_length,
                           int object_type = aac_object_type_lc);

}  // namespace jme

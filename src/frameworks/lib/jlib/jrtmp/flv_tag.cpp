#include "jrtmp/flv_tag.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jrtmp.flv_tag");

namespace jme {
namespace {

// Fields of the AVCDecoderConfigurationRecord (ISO/IEC 14496-15).
constexpr uint8_t record_version = 1;
constexpr size_t profile_and_level_size = 3;
constexpr uint8_t length_size_bits = 0x03;
constexpr uint8_t four_byte_lengths = 0xff;
constexpr uint8_t sps_count_bits = 0x1f;
constexpr uint8_t one_sps = 0xe1;
constexpr uint8_t one_pps = 1;

}  // namespace

const char* flv_sound_format_name(flv_sound_format format) {
    static constexpr std::array<const char*, 16> names = {"Linear PCM, platform endian",
                                                          "adpcm",
                                                          "MP3",
                                                          "Linear PCM, little endian",
                                                          "Nellymoser 16-kHz mono",
                                                          "Nellymoser 8-kHz mono",
                                                          "Nellymoser",
                                                          "G.711 A-law logarithmic PCM",
                                                          "G.711 mu-law logarithmic PCM",
                                                          "reserved",
                                                          "AAC",
                                                          "not used",
                                                          "not used",
                                                          "not used",
                                                          "MP3 8-kHz",
                                                          "Device-specific sound"};
    return names[static_cast<size_t>(format) % names.size()];
}

flv_header_status flv_read_avc_sequence_header(byte_span body, h264_refer& sets) {
    byte_reader in(body);
    in.skip(flv_avc_head_size + sizeof record_version + profile_and_level_size);
    const uint8_t length_size = in.u8() & length_size_bits;
    const int sps_count = in.u8() & sps_count_bits;
    const byte_span sps = in.take(in.be16());
    for (int i = 1; i < sps_count; ++i) in.skip(in.be16());
    in.skip(sizeof one_pps);
    const byte_span pps = in.take(in.be16());

    if (!in.ok()) {
        JME_ERR("flv_read_avc_sequence_header(len[%zu]) failed with sps pps packet too short.", body.size());
        return flv_header_status::cut_short;
    }
    if (length_size != length_size_bits) {
        JME_ERR("flv_read_avc_sequence_header() failed with un-supported nal length size[%d].", length_size + 1);
        return flv_header_status::unsupported;
    }
    sets = {to_vector(sps), to_vector(pps)};
    return flv_header_status::ok;
}

byte_vector flv_avc_sequence_header(const h264_refer& sets) {
    byte_vector body;
    byte_writer out(body);
    out.put(flv_avc_head(flv_packet::sequence_header, true));
    out.u8(record_version).put(byte_span(sets.sps).subspan(1, profile_and_level_size)).u8(four_byte_lengths);
    out.u8(one_sps).be16(static_cast<uint16_t>(sets.sps.size())).put(sets.sps);
    out.u8(one_pps).be16(static_cast<uint16_t>(sets.pps.size())).put(sets.pps);
    return body;
}

}  // namespace jme

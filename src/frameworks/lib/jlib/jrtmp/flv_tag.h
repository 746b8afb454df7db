// The bodies of FLV audio and video tags, which are what RTMP's media messages carry. Any thread may call these.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "jcore/container/bytes.h"

namespace jme {

/// The low half of a video body's first byte.
enum class flv_video_codec : uint8_t { sorenson = 2, vp6 = 4, vp6a = 5, avc = 7 };

/// The high half of an audio body's first byte.
enum class flv_sound_format : uint8_t { nellymoser_8k_mono = 5, aac = 10 };

/// The second byte of an AVC or AAC body.
enum class flv_packet : uint8_t { sequence_header = 0, frame = 1, end_of_sequence = 2 };

/// The first byte of audio. AAC always claims 44 kHz, 16 bits and stereo; its configuration tells the truth.
inline constexpr uint8_t flv_aac_flags = 0xaf;
inline constexpr uint8_t flv_nellymoser_flags = 0x52;

inline constexpr size_t flv_avc_head_size = 5;
inline constexpr size_t flv_aac_head_size = 2;

constexpr flv_video_codec flv_video_codec_of(uint8_t first_byte) {
    return static_cast<flv_video_codec>(first_byte & 0x0f);
}
constexpr flv_sound_format flv_sound_format_of(uint8_t first_byte) {
    return static_cast<flv_sound_format>(first_byte >> 4);
}
constexpr bool flv_is_key_frame(uint8_t first_byte) {
    return first_byte >> 4 == 1;
}
constexpr uint8_t flv_video_flags(flv_video_codec codec, bool key) {
    return static_cast<uint8_t>((key ? 0x10 : 0x20) | static_cast<uint8_t>(codec));
}

/// How many milliseconds after its time stamp a picture shows: signed, in 24 bits.
inline constexpr int32_t flv_max_composition_time = (1 << 23) - 1;
inline constexpr int32_t flv_min_composition_time = -(1 << 23);

/// What stands before the NAL units of a frame, and before the bytes of AAC. A composition time beyond 24 bits is
/// clamped to their range.
constexpr std::array<uint8_t, flv_avc_head_size> flv_avc_head(flv_packet packet, bool key,
                                                              int32_t composition_time = 0) {
    const auto time =
        static_cast<uint32_t>(std::clamp(composition_time, flv_min_composition_time, flv_max_composition_time));
    return {flv_video_flags(flv_video_codec::avc, key), static_cast<uint8_t>(packet), static_cast<uint8_t>(time >> 16),
            static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
}
constexpr std::array<uint8_t, flv_aac_head_size> flv_aac_head(flv_packet packet) {
    return {flv_aac_flags, static_cast<uint8_t>(packet)};
}

/// The composition time of an AVC body; 0 when the body is too short to hold one.
constexpr int32_t flv_avc_composition_time(byte_span body) {
    if (body.size() < flv_avc_head_size) return 0;
    const uint32_t time = uint32_t{body[2]} << 16 | uint32_t{body[3]} << 8 | body[4];
    return static_cast<int32_t>(time << 8) >> 8;
}

const char* flv_sound_format_name(flv_sound_format format);

/// The parameter sets of an H.264 stream, each from its header byte on.
struct h264_refer {
    /// A sequence header repeats bytes 1 to 3 of the SPS, and gives each length 16 bits.
    static bool is_usable_sps(byte_span sps) { return sps.size() >= 4 && sps.size() <= UINT16_MAX; }
    static bool is_usable_pps(byte_span pps) { return !pps.empty() && pps.size() <= UINT16_MAX; }

    byte_vector sps, pps;

    bool usable() const { return is_usable_sps(sps) && is_usable_pps(pps); }
    bool operator==(const h264_refer&) const = default;
};

enum class flv_header_status {
    ok,
    cut_short,
    unsupported,  ///< its frames have NAL lengths of another size than four bytes
};

/// Takes the first SPS and PPS out of an AVC sequence header. Anything but `ok` is logged and leaves `sets` alone.
flv_header_status flv_read_avc_sequence_header(byte_span body, h264_refer& sets);

/// `sets` must be usable.
byte_vector flv_avc_sequence_header(const h264_refer& sets);

}  // namespace jme

// The sequence parameter set of ITU-T H.264, 7.3.2.1.1, as far as size, timing and reordering need it.
#include <algorithm>
#include <bit>

#include "jcore/container/bits.h"
#include "jmedia_format/video_h264.h"

namespace jme {
namespace {

constexpr uint32_t profiles_with_chroma_fields[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 144, 244};
constexpr uint32_t max_sps_id = 31;
constexpr uint32_t max_log2_minus4 = 12;
constexpr uint32_t extended_sar = 255;
constexpr int macroblock_side = 16;
constexpr uint32_t max_cpb_count_minus1 = 31;
constexpr uint32_t max_dpb_frames = 16;

enum chroma_format : uint32_t { monochrome, chroma_420, chroma_422, chroma_444 };

/// What follows a unit's header byte, without emulation prevention.
byte_vector payload_of(byte_span nal) {
    if (nal.size() < 2) return {};
    byte_vector raw(nal.size() - 1);
    raw.resize(jfmt_video_h264_nal_convert_to_raw(nal.subspan(1), raw));
    return raw;
}

class golomb_reader : public bit_reader {
public:
    using bit_reader::bit_reader;

    /// A code that is too long, or a value above `limit`, makes `ok()` false and reads as 0.
    uint32_t ue(uint32_t limit = UINT32_MAX) {
        const unsigned zeros = std::countl_zero(peek(32));
        if (zeros <= max_prefix) {
            skip(zeros);
            const uint32_t value = read(zeros + 1) - 1;
            if (value <= limit) return value;
        }
        skip(remaining() + 1);
        return 0;
    }

    int32_t se() {
        const auto code = static_cast<int32_t>(ue());
        return code % 2 != 0 ? (code + 1) / 2 : -(code / 2);
    }

private:
    static constexpr unsigned max_prefix = 24;
};

void skip_scaling_list(golomb_reader& in, int entries) {
    int scale = 8;
    while (entries-- > 0 && scale != 0) scale = (scale + in.se()) & 0xff;
}

uint32_t read_chroma_format(golomb_reader& in) {
    const uint32_t format = in.ue(chroma_444);
    if (format == chroma_444) in.skip(1);  // separate_colour_plane_flag
    in.ue();                               // bit_depth_luma_minus8
    in.ue();                               // bit_depth_chroma_minus8
    in.skip(1);                            // qpprime_y_zero_transform_bypass_flag
    if (in.flag()) {                       // seq_scaling_matrix_present_flag
        for (int list = 0; list < (format == chroma_444 ? 12 : 8); ++list) {
            if (in.flag()) skip_scaling_list(in, list < 6 ? 16 : 64);
        }
    }
    return format;
}

void skip_picture_order(golomb_reader& in) {
    const uint32_t type = in.ue(2);
    if (type == 0) in.ue(max_log2_minus4);  // log2_max_pic_order_cnt_lsb_minus4
    if (type != 1) return;
    in.skip(1);  // delta_pic_order_always_zero_flag
    in.se();     // offset_for_non_ref_pic
    in.se();     // offset_for_top_to_bottom_field
    for (uint32_t offsets = in.ue(); offsets > 0 && in.ok(); --offsets) in.se();
}

/// Values stay below 2^25, so none of this overflows.
void read_size(golomb_reader& in, uint32_t chroma, jfmt_h264_sps& sps) {
    const auto value = [&] { return static_cast<int32_t>(in.ue()); };
    const int32_t macroblock_columns = value() + 1;
    const int32_t map_rows = value() + 1;
    const int32_t fields = in.flag() ? 1 : 2;  // frame_mbs_only_flag
    if (fields == 2) in.skip(1);               // mb_adaptive_frame_field_flag
    in.skip(1);                                // direct_8x8_inference_flag

    sps.width = macroblock_side * macroblock_columns;
    sps.height = macroblock_side * fields * map_rows;
    if (!in.flag()) return;  // frame_cropping_flag
    const int32_t unit_x = chroma == chroma_420 || chroma == chroma_422 ? 2 : 1;
    const int32_t unit_y = (chroma == chroma_420 ? 2 : 1) * fields;
    sps.width -= unit_x * value();
    sps.width -= unit_x * value();
    sps.height -= unit_y * value();
    sps.height -= unit_y * value();
}

/// From the timing information.
int32_t read_frame_us(golomb_reader& in) {
    const auto units_in_tick = static_cast<int32_t>(in.read(32));
    const auto time_scale = static_cast<int32_t>(in.read(32));
    in.skip(1);  // fixed_frame_rate_flag
    if (time_scale == 0) return 0;
    const double frame_us = units_in_tick * 2'000'000.0 / time_scale + 0.5;  // a frame is two ticks
    return frame_us >= 1 && frame_us <= INT32_MAX ? static_cast<int32_t>(frame_us) : 0;
}

void skip_hrd_parameters(golomb_reader& in) {
    const uint32_t schedules = in.ue(max_cpb_count_minus1) + 1;
    in.skip(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < schedules && in.ok(); ++i) {
        in.ue();     // bit_rate_value_minus1
        in.ue();     // cpb_size_value_minus1
        in.skip(1);  // cbr_flag
    }
    in.skip(20);  // four lengths of delays and offsets
}

/// The tail of the video usability information, after its timing. Sets that break off in it have long been read for
/// their size and timing alone, so it reads a copy and leaves `in` where it was.
void read_bitstream_restriction(golomb_reader in, jfmt_h264_sps& sps) {
    const bool nal_hrd = in.flag();
    if (nal_hrd) skip_hrd_parameters(in);
    const bool vcl_hrd = in.flag();
    if (vcl_hrd) skip_hrd_parameters(in);
    if (nal_hrd || vcl_hrd) in.skip(1);  // low_delay_hrd_flag
    in.skip(1);                          // pic_struct_present_flag
    if (!in.flag()) return;              // bitstream_restriction_flag

    in.skip(1);                                       // motion_vectors_over_pic_boundaries_flag
    for (int limit = 0; limit < 4; ++limit) in.ue();  // of picture and macroblock sizes, and of motion vectors
    const uint32_t reorder_frames = in.ue(max_dpb_frames);
    in.ue(max_dpb_frames);  // max_dec_frame_buffering
    if (in.ok()) sps.reorder_frames = static_cast<int32_t>(reorder_frames);
}

/// From the video usability information.
void read_vui(golomb_reader& in, jfmt_h264_sps& sps) {
    if (in.flag() && in.read(8) == extended_sar) in.skip(32);  // aspect ratio
    if (in.flag()) in.skip(1);                                 // overscan
    if (in.flag()) {                                           // video signal type
        in.skip(4);
        if (in.flag()) in.skip(24);  // colour description
    }
    if (in.flag()) {  // chroma location
        in.ue();
        in.ue();
    }
    if (in.flag()) sps.frame_us = read_frame_us(in);  // timing_info_present_flag
    if (in.ok()) read_bitstream_restriction(in, sps);
}

}  // namespace

int jfmt_video_h264_decode_sps(byte_span data, jfmt_h264_sps& sps) {
    if (h264_nal_type(data) != h264_nal_sps) return -1;
    const byte_vector payload = payload_of(data);
    golomb_reader in(payload);

    const uint32_t profile = in.read(8);
    in.skip(16);  // constraints and level
    const uint32_t id = in.ue(max_sps_id);
    const uint32_t chroma =
        std::ranges::count(profiles_with_chroma_fields, profile) > 0 ? read_chroma_format(in) : chroma_420;
    in.ue(max_log2_minus4);  // log2_max_frame_num_minus4
    skip_picture_order(in);

    jfmt_h264_sps found;
    found.id = id;
    found.max_ref_frames = static_cast<int32_t>(in.ue());
    in.skip(1);  // gaps_in_frame_num_value_allowed_flag
    read_size(in, chroma, found);
    if (in.flag()) read_vui(in, found);

    if (!in.ok() || found.width <= 0 || found.height <= 0) return -1;
    sps = found;
    return 0;
}

int jfmt_video_h264_read_ue(byte_span data, uint32_t& value) {
    // The header byte and the longest code, even with an escape after every two bytes.
    constexpr size_t enough = 16;
    const byte_vector payload = payload_of(data.first(std::min(data.size(), enough)));
    golomb_reader in(payload);
    const uint32_t found = in.ue();
    if (!in.ok()) return -1;
    value = found;
    return 0;
}

}  // namespace jme

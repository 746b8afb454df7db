// The fields of each kind of box, as ISO/IEC 14496-12, -14 and -15 lay them out. Full boxes get version 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "jmp4/mp4_box.h"
#include "jmp4/mp4_config.h"

namespace jme {

/// The location of every data reference, and the name of the video compressor.
inline constexpr std::string_view mp4_writer_location = "jme";

/// Now, in seconds since 1904.
uint32_t mp4_get_time();

/// These replace the box's fields.
void set_ftyp_box(mp4_box& box, std::string_view major_brand, uint32_t minor_version, std::string_view brands);
void set_mvhd_box(mp4_box& box, uint32_t time_scale, uint32_t duration, uint32_t next_track_id);
void set_tkhd_box(mp4_box& box, uint32_t track_id, uint32_t duration, bool audible, uint32_t width, uint32_t height);
void set_mdhd_box(mp4_box& box, uint32_t time_scale, uint32_t duration, uint16_t language);
void set_hdlr_box(mp4_box& box, std::string_view handler_type, std::string_view name);
void set_vmhd_box(mp4_box& box);
void set_smhd_box(mp4_box& box, uint16_t balance);
void set_hmhd_box(mp4_box& box, uint16_t max_pdu, uint16_t average_pdu, uint32_t max_rate, uint32_t average_rate);
void set_nmhd_box(mp4_box& box);
void set_url_box(mp4_box& box, std::string_view location);
void set_urn_box(mp4_box& box, std::string_view name, std::string_view location);
void set_aac_audio_sample_desc(mp4_box& box, const mp4_aac_data& config);
void set_h264_visual_sample_desc(mp4_box& box, const mp4_h264_config& config);

/// These add an entry, count it, and return it for the caller to fill.
mp4_box& set_dref_box(mp4_box& box, std::string_view entry_type);
mp4_box& set_stsd_box(mp4_box& box, std::string_view entry_type);

/// These add a row to a table and count it.
void set_stts_box(mp4_box& box, uint32_t sample_count, uint32_t delta);
/// A negative offset makes the box one of version 1, in which offsets are signed.
void set_ctts_box(mp4_box& box, uint32_t sample_count, int32_t offset);
/// An edit that shows `duration` of the media from `media_time` on, at the normal rate; -1 shows nothing that long.
void set_elst_box(mp4_box& box, uint32_t duration, int32_t media_time);
void set_stsc_box(mp4_box& box, uint32_t first_chunk, uint32_t samples_per_chunk, uint32_t description_index);
void set_stsz_box(mp4_box& box, uint32_t sample_size);
void set_stco_box(mp4_box& box, uint32_t offset);
void set_co64_box(mp4_box& box, uint64_t offset);
void set_stss_box(mp4_box& box, uint32_t sample_no);

/// The tags of the descriptors in "esds".
enum mp4_descriptor_tag : uint8_t {
    mp4_es_descriptor = 3,
    mp4_decoder_config_descriptor = 4,
    mp4_decoder_specific_info = 5,
    mp4_sl_config_descriptor = 6,
};

}  // namespace jme

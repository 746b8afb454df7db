/*
 * Fills the boxes of an MP4 file, one setter for each type. Plain setters replace the body through
 * `fields` or `full_box_fields`, while table setters go through `next_entry` and add one entry
 * with each call. The sample descriptions also append a child box with the decoder configuration,
 * so calling one twice on a box adds a second child. No setter stores a box size, because that is
 * computed when the tree is written.
 */
#include "jmp4/mp4_box_setters.h"

#include "jcore/container/bits.h"
#include "jcore/time/tick.h"

namespace jme {
namespace {

// The integer part has 16 bits, so `value` must stay below 65536: 72 becomes 0x00480000.
constexpr uint32_t fixed_16_16(uint32_t value) {
    return value << 16;
}

// The writer appends to `box.body`, so the box must outlive it.
byte_writer fields(mp4_box& box) {
    box.body.clear();
    return byte_writer(box.body);
}

// The top byte of the word is the version, so `flags` must fit in 24 bits and the version becomes
// 0.
byte_writer full_box_fields(mp4_box& box, uint32_t flags = 0) {
    box.version_flags = flags;
    return fields(box);
}

/// The fields of a header box, which begin with its creation and modification times.
byte_writer dated_fields(mp4_box& box, uint32_t flags = 0) {
    const uint32_t now = mp4_get_time();
    return full_box_fields(box, flags).be32(now).be32(now);
}

/// The fields of a sample entry, which begin with the number of its data reference.
byte_writer sample_entry_fields(mp4_box& box) {
    // Six reserved bytes, then 1 for the first entry of "dref", as these numbers start at 1.
    return fields(box).zeros(6).be16(1);
}

void write_unity_matrix(byte_writer& out) {
    // The last value is 1.0 in 2.30 fixed point, the other two in 16.16.
    for (const uint32_t value : {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}) out.be32(value);
}

/// Counts one more entry of a table and returns where to write it.
byte_writer next_entry(mp4_box& box, size_t count_offset = 0) {
    // Only the first entry sets up the version, the flags and a count of 0. The count then goes up
    // in place before the entry is there, so the caller must add exactly one, as fields or as a
    // child. For "stsz" the count sits at 4, after the common size.
    if (box.body.empty()) full_box_fields(box).zeros(count_offset + sizeof(uint32_t));
    const std::span<uint8_t> count = std::span(box.body).subspan(count_offset);
    span_writer(count).be32(byte_reader(count).be32() + 1);
    return byte_writer(box.body);
}

// Needs at least one SPS, and the first must have its header byte and the three bytes after it,
// which are copied as profile, constraints and level.
void set_avcc_box(mp4_box& box, const mp4_h264_config& config) {
    constexpr uint8_t four_byte_lengths = 0xff;
    const byte_span profile_and_level = byte_span(config.sps.front().data).subspan(1, 3);
    byte_writer out = fields(box);
    out.u8(1).put(profile_and_level).u8(four_byte_lengths);
    const auto write_sets = [&](uint8_t reserved_bits, const std::vector<mp4_param_set>& sets) {
        // The SPS count shares its byte with three reserved bits, so it may not exceed 31; one set
        // gives 0xe1.
        out.u8(static_cast<uint8_t>(reserved_bits | sets.size()));
        for (const mp4_param_set& set : sets) out.be16(static_cast<uint16_t>(set.data.size())).put(set.data);
    };
    write_sets(0xe0, config.sps);
    write_sets(0, config.pps);
}

/// Says outright that there is no SBR, so that no decoder has to guess and double the rate.
byte_vector audio_specific_config(const mp4_aac_data& config) {
    constexpr uint32_t sync_extension = 0x2b7;
    constexpr uint32_t object_type_sbr = 5;
    byte_vector bytes;
    bit_writer out(bytes);
    // These 16 bits and the 21 below make 37, which take 5 bytes. Object type 2, frequency index 4
    // and 2 channels begin with 12 10.
    out.write(config.object_type, 5).write(config.frequency_index, 4).write(config.channels, 4).write(0, 3);
    out.write(sync_extension, 11).write(object_type_sbr, 5).flag(false).write(config.frequency_index, 4);
    return bytes;
}

void set_esds_box(mp4_box& box, const mp4_aac_data& config) {
    constexpr uint8_t mpeg4_audio = 0x40;
    constexpr uint8_t audio_stream = 0x15;
    constexpr uint8_t predefined_for_mp4 = 2;
    byte_writer out = full_box_fields(box);
    // The lengths nest: 13 bytes of fields and 2 + 5 for the specific info make 20; 3 + 22 + 3
    // make 28. If the configuration changes its length, the 5, 20 and 28 must all follow.
    out.u8(mp4_es_descriptor).u8(28).zeros(3);                                                // no id, no flags
    out.u8(mp4_decoder_config_descriptor).u8(20).u8(mpeg4_audio).u8(audio_stream).zeros(11);  // no sizes, no rates
    out.u8(mp4_decoder_specific_info).u8(5).put(audio_specific_config(config));
    out.u8(mp4_sl_config_descriptor).u8(1).u8(predefined_for_mp4);
}

}  // namespace

uint32_t mp4_get_time() {
    constexpr int64_t seconds_from_1904_to_1970 = 2'082'844'800;
    // The sum is 64-bit and only then cut to the 32 bits of a version 0 time field.
    return static_cast<uint32_t>(wall_clock_ms() / 1000 + seconds_from_1904_to_1970);
}

// `brands` is a run of four-character codes without separators, such as "isomavc1" for two.
void set_ftyp_box(mp4_box& box, std::string_view major_brand, uint32_t minor_version, std::string_view brands) {
    fields(box).text(major_brand).be32(minor_version).text(brands);
}

void set_mvhd_box(mp4_box& box, uint32_t time_scale, uint32_t duration, uint32_t next_track_id) {
    constexpr uint32_t normal_rate = fixed_16_16(1);
    byte_writer out = dated_fields(box);
    out.be32(time_scale).be32(duration).be32(normal_rate).be16(mp4_full_volume).zeros(10);
    write_unity_matrix(out);
    out.zeros(24).be32(next_track_id);
}

void set_tkhd_box(mp4_box& box, uint32_t track_id, uint32_t duration, bool audible, uint32_t width, uint32_t height) {
    // Players leave a track that is not enabled unselected, or show nothing at all.
    constexpr uint32_t enabled_in_movie_and_preview = 0x7;
    byte_writer out = dated_fields(box, enabled_in_movie_and_preview);
    // The volume lands 32 bytes into the body, where `mp4_find_trak_by_volume` looks for it to
    // tell audio from video.
    out.be32(track_id).zeros(4).be32(duration).zeros(12).be16(audible ? mp4_full_volume : 0).zeros(2);
    write_unity_matrix(out);
    out.be32(fixed_16_16(width)).be32(fixed_16_16(height));
}

// `language` is written as given, so the caller packs it: three letters of 5 bits, each less 0x60,
// which makes "und" 0x55c4.
void set_mdhd_box(mp4_box& box, uint32_t time_scale, uint32_t duration, uint16_t language) {
    dated_fields(box).be32(time_scale).be32(duration).be16(language).zeros(2);
}

void set_hdlr_box(mp4_box& box, std::string_view handler_type, std::string_view name) {
    full_box_fields(box).zeros(4).text(handler_type).zeros(12).text(name).u8(0);
}

void set_vmhd_box(mp4_box& box) {
    // The format requires flags of 1 here; the zeros are the plain copy mode and its colour.
    full_box_fields(box, 1).zeros(8);
}

void set_smhd_box(mp4_box& box, uint16_t balance) {
    full_box_fields(box).be16(balance).zeros(2);
}

void set_hmhd_box(mp4_box& box, uint16_t max_pdu, uint16_t average_pdu, uint32_t max_rate, uint32_t average_rate) {
    full_box_fields(box).be16(max_pdu).be16(average_pdu).be32(max_rate).be32(average_rate).zeros(4);
}

void set_nmhd_box(mp4_box& box) {
    full_box_fields(box);
}

void set_url_box(mp4_box& box, std::string_view location) {
    full_box_fields(box).text(location).u8(0);
}

void set_urn_box(mp4_box& box, std::string_view name, std::string_view location) {
    full_box_fields(box).text(name).u8(0).text(location).u8(0);
}

void set_aac_audio_sample_desc(mp4_box& box, const mp4_aac_data& config) {
    constexpr uint16_t bits_per_sample = 16;
    byte_writer out = sample_entry_fields(box);
    out.zeros(8)
        .be16(config.channels == 1 ? 1 : 2)
        .be16(bits_per_sample)
        .zeros(4)
        .be32(fixed_16_16(config.sample_rate));
    set_esds_box(mp4_new_box(box, "esds"), config);
}

void set_h264_visual_sample_desc(mp4_box& box, const mp4_h264_config& config) {
    constexpr uint32_t dots_per_inch = fixed_16_16(72);
    constexpr uint16_t frames_per_sample = 1;
    constexpr uint16_t colour_depth = 24;
    constexpr size_t name_room = 31;
    static_assert(mp4_writer_location.size() <= name_room);

    // Width and height come from the first set alone, while "avcC" takes them all.
    const mp4_param_set& sps = config.sps.front();
    byte_writer out = sample_entry_fields(box);
    out.zeros(16).be16(static_cast<uint16_t>(sps.width)).be16(static_cast<uint16_t>(sps.height));
    out.be32(dots_per_inch).be32(dots_per_inch).zeros(4).be16(frames_per_sample);
    // The name fills 32 bytes whatever its length: one for the length, then 31 of text and
    // padding.
    out.u8(mp4_writer_location.size()).text(mp4_writer_location).zeros(name_room - mp4_writer_location.size());
    out.be16(colour_depth).be16(0xffff);
    set_avcc_box(mp4_new_box(box, "avcC"), config);
}

mp4_box& set_dref_box(mp4_box& box, std::string_view entry_type) {
    // The entry is the child box itself, so the writer goes unused and the body holds only the
    // count. The caller fills the returned child.
    next_entry(box);
    return mp4_new_box(box, entry_type);
}

mp4_box& set_stsd_box(mp4_box& box, std::string_view entry_type) {
    next_entry(box);
    return mp4_new_box(box, entry_type);
}

// Entries are not merged: three samples of 40 and one of 50 take the calls (3, 40) and (1, 50).
void set_stts_box(mp4_box& box, uint32_t sample_count, uint32_t delta) {
    next_entry(box).be32(sample_count).be32(delta);
}

void set_ctts_box(mp4_box& box, uint32_t sample_count, int32_t offset) {
    next_entry(box).be32(sample_count).be32(static_cast<uint32_t>(offset));
    // Version 1 makes the offsets signed. It lasts through later entries because `next_entry`
    // resets it only for an empty body.
    if (offset < 0) box.version_flags = uint32_t{1} << 24;
}

void set_elst_box(mp4_box& box, uint32_t duration, int32_t media_time) {
    constexpr uint32_t normal_rate = 0x0001'0000;  // 16.16
    // A media time of -1 marks an empty edit and is stored as 0xffffffff.
    next_entry(box).be32(duration).be32(static_cast<uint32_t>(media_time)).be32(normal_rate);
}

// Chunks count from 1, and an entry holds until the `first_chunk` of the next, so calls must come
// in rising order.
void set_stsc_box(mp4_box& box, uint32_t first_chunk, uint32_t samples_per_chunk, uint32_t description_index) {
    next_entry(box).be32(first_chunk).be32(samples_per_chunk).be32(description_index);
}

void set_stsz_box(mp4_box& box, uint32_t sample_size) {
    constexpr size_t common_size_field = 4;  // stays 0: the sizes vary
    next_entry(box, common_size_field).be32(sample_size);
}

void set_stco_box(mp4_box& box, uint32_t offset) {
    next_entry(box).be32(offset);
}

// For files whose chunk offsets do not fit the 32 bits of "stco".
void set_co64_box(mp4_box& box, uint64_t offset) {
    next_entry(box).be64(offset);
}

// Sample numbers count from 1 and must rise. A track without this box has only sync samples.
void set_stss_box(mp4_box& box, uint32_t sample_no) {
    next_entry(box).be32(sample_no);
}

}  // namespace jme

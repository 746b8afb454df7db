/*
 * Records short clips with the MP4 writer, then has ffmpeg, ffprobe and other readers judge the
 * files beside the project's own reader. A recording runs through mp4_file_create, the creation of
 * its tracks, mp4_file_write_sample and mp4_file_destroy, which completes the file, so its result
 * is checked before anything reads the file back. Pictures and sound are compared by hashes of
 * their decoded form against the clip's raw streams. The reader is tested in turn on files made by
 * ffmpeg, on a shared recording and on copies of it with single fields damaged.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <sstream>

#include "jcore/text/string_ex.h"
#include "jmedia_format/video_h264.h"
#include "recordings.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::Each;
using testing::ElementsAre;

// Lists the box types in file order with a blank behind each, which is why the expected strings
// end in a blank.
std::string top_level_boxes(const std::string& name) {
    const std::string bytes = read_file(name);
    std::string types;
    for (byte_reader in(bytes_of(bytes)); !in.empty();) {
        const uint32_t size = in.be32();
        types += std::string(in.take_text(4)) + ' ';
        // A size of 1 means that a 64-bit size follows the type, so 16 bytes of the box are
        // already consumed; otherwise it is the 8 bytes of size and type.
        in.skip(size == 1 ? in.be64() - 16 : size - 8);
        if (!in.ok()) types += "(overrun)";
    }
    return types;
}

/// "dts,size,position,flags" of each packet, as ffprobe sees them.
std::vector<std::string> probe_packets(const std::string& name, const std::string& stream,
                                       const std::string& fields = "dts,size,pos,flags") {
    // Edit lists are ignored so that the stamps are those stored with the samples, not shifted by
    // a track's late start.
    std::istringstream lines(run("ffprobe -v warning -ignore_editlist 1 -select_streams " + stream +
                                 " -show_entries packet=" + fields + " -of csv=p=0 " + name));
    // Splits at white space, which gives one string per packet, since the fields are joined by
    // commas.
    return {std::istream_iterator<std::string>(lines), {}};
}

/// The decode and presentation times of each picture, in milliseconds, as ffprobe reads them without edits.
std::vector<std::pair<int64_t, int64_t>> picture_times(const std::string& name) {
    const std::string listing =
        run("ffprobe -v error -ignore_editlist 1 -select_streams v -show_entries "
            "packet=pts_time,dts_time -of csv=p=0 " +
            name);
    // Rounds instead of truncating, as a decimal such as 0.04 has no exact binary form and could
    // end up a millisecond short.
    const auto ms = [](std::string_view seconds) { return std::llround(std::stod(std::string(seconds)) * 1000); };
    std::vector<std::pair<int64_t, int64_t>> times;
    for (const std::string_view packet : split(listing, "\n")) {
        // The line break at the end of the output leaves an empty last piece.
        if (packet.empty()) continue;
        const auto fields = split(packet, ",");  // ffprobe keeps its own order of fields
        // The presentation time is field 0 and the decode time field 1, so they are swapped to put
        // the decode time first in the pair.
        times.emplace_back(ms(fields.at(1)), ms(fields.at(0)));
    }
    return times;
}

// Builds the same text per packet as probe_packets, so that the two lists can be compared
// directly.
std::vector<std::string> our_packets(mp4_file& file, std::string_view type) {
    mp4_track& track = *mp4_file_open_track(file, type);
    std::vector<std::string> packets;
    // Sample numbers start at 1, and each query fills info with the number that the next turn adds
    // one to. A failed query ends the loop, so it shows as a list that is too short.
    for (mp4_sample_info info; !info.is_last;) {
        if (mp4_track_sample_query(track, mp4_seek_type::sample, info.sample_no + 1, info) != 0) break;
        packets.push_back(std::to_string(info.dts) + ',' + std::to_string(info.size) + ',' +
                          std::to_string(info.offset) + (info.is_key ? ",K_" : ",__"));
    }
    return packets;
}

void expect_same_packets_as_ffprobe(const std::string& name) {
    const mp4_file_ptr file = mp4_file_create(name, "rb");
    ASSERT_TRUE(file);
    EXPECT_EQ(our_packets(*file, "h264"), probe_packets(name, "v"));
    EXPECT_EQ(our_packets(*file, "aac"), probe_packets(name, "a"));
}

/// The MD5 of all decoded pictures and that of all decoded sound, with any warnings.
constexpr const char* decoded_streams = " -map 0:v -map 0:a -fps_mode passthrough -f streamhash -hash md5 -";

TEST(mp4_writer, ffmpeg_decodes_every_layout_to_the_source_without_a_warning) {
    const coded_clip clip({.seconds = 1.5});
    // The reference is a decode of the raw streams, which have never been through the MP4 writer.
    const std::string source = ffmpeg("-v error -i " + clip.h264_file() + " -i " + clip.aac_file() +
                                      " -map 0 -map 1 -f streamhash -hash md5 -");
    // A reserve of 100 bytes cannot hold the head, so the last two layouts need the data moved. In
    // the large layouts "wide" is gone: its 8 bytes are what the longer mdat header with a 64-bit
    // size takes up.
    const std::tuple<mp4_limits, bool, std::string> layouts[] = {
        {{}, false, "ftyp moov skip wide mdat "},
        {{.large_data_size = 1000}, true, "ftyp moov skip mdat "},
        {{.reserve = 100}, false, "ftyp moov skip wide mdat "},
        {{.reserve = 100, .large_data_size = 1000}, true, "ftyp moov skip mdat "}};
    for (const auto& [limits, large, boxes] : layouts) {
        SCOPED_TRACE(std::to_string(limits.reserve) + (large ? " large" : ""));
        const temp_dir scratch;
        const std::string name = scratch / "a.mp4";
        ASSERT_EQ(mp4_file_destroy(record(name, clip, limits)), 0);
        EXPECT_EQ(top_level_boxes(name), boxes);
        // Only the recording itself may remain; a temporary file left in the directory would make
        // the count 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
        EXPECT_EQ(mp4_file_create(name, "rb")->large, large);
        // The output carries warnings as well as hashes, so a single warning makes it differ from
        // the source. Copying the streams into a second file at the same time also puts the stamps
        // through ffmpeg's own writer.
        EXPECT_EQ(ffmpeg("-i " + name + " -c copy " + scratch / "copy.mp4" + decoded_streams), source);
    }
}

TEST(mp4_writer, offsets_beyond_four_gigabytes_are_written_and_read) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 0.4});
    const std::string name = scratch / "a.mp4";
    // The jump in data_size below needs the earlier samples to be in the file already, hence
    // nothing is gathered.
    mp4_file_ptr file = record(name, clip, {.gathered_size = 0});
    // data_size decides where the next sample goes. Five thousand million is above 2^32
    // (4,294,967,296), so that sample's offset no longer fits in 32 bits.
    file->data_size += 5'000'000'000;  // a hole
    // A key picture decodes without the ones before it, so the repeated first picture must look
    // the same on the far side of the hole.
    ASSERT_EQ(mp4_file_write_sample(file->tracks.front(), {clip.video.pictures[0].data, true, 0}), 0);
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

    expect_same_packets_as_ffprobe(name);
    const std::vector<std::string> pictures = picture_hashes(name);
    // 0.4 s at 40 ms a picture makes 10, plus the one behind the hole.
    ASSERT_EQ(pictures.size(), 11u);
    EXPECT_EQ(std::vector(pictures.begin(), pictures.end() - 1), picture_hashes(clip.h264_file()));
    EXPECT_EQ(pictures.back(), pictures.front());
    EXPECT_EQ(aac_frame_hashes(name), aac_frame_hashes(clip.aac_file()));
}

TEST(mp4_writer, the_data_moves_only_when_the_head_is_a_byte_too_large) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 0.4, .audio = false});
    // Records with the given reserve and returns where the first sample lies in the file.
    const auto first_offset = [&](uint32_t reserve) {
        EXPECT_EQ(mp4_file_destroy(record(scratch / "a.mp4", clip, {.reserve = reserve})), 0);
        EXPECT_EQ(top_level_boxes(scratch / "a.mp4"), "ftyp moov skip wide mdat ");
        mp4_sample_info info;
        // The empty braces are seek type 0, the choice by sample number. The file opened here
        // lives until the end of the statement, which is just long enough for the track pointer
        // into it.
        mp4_track_sample_query(*mp4_file_open_track(*mp4_file_create(scratch / "a.mp4", "rb"), "h264"), {}, 1, info);
        return static_cast<uint32_t>(info.offset);
    };
    // With a reserve this small the data is moved to lie right behind the head, so the result is
    // the least offset possible.
    const uint32_t head = first_offset(44);
    // One byte below that offset the data has to move up to it; at it or one byte above, the data
    // stays where the reserve put it. In numbers, head - 1 gives head, head gives head, and head +
    // 1 gives head + 1.
    for (const uint32_t reserve : {head - 1, head, head + 1}) EXPECT_EQ(first_offset(reserve), std::max(head, reserve));
    EXPECT_EQ(first_offset(mp4_limits().reserve), 0xA0000u);
}

TEST(mp4_writer, a_head_that_cannot_move_the_data_goes_behind_it) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 1});
    // No temporary name beside this one is short enough.
    const std::string name = scratch / (std::string(250, 'a') + ".mp4");
    // Falling back to a head at the end still counts as success.
    ASSERT_EQ(mp4_file_destroy(record(name, clip, {.reserve = 100})), 0);
    // The skip box stays in front and covers the reserve that the head could not use.
    EXPECT_EQ(top_level_boxes(name), "ftyp skip wide mdat moov ");
    EXPECT_EQ(picture_hashes(name), picture_hashes(clip.h264_file()));
}

TEST(mp4_writer, a_late_track_waits_by_an_empty_edit_and_every_sample_keeps_its_time) {
    const temp_dir scratch;
    const std::string name = scratch / "a.mp4";
    const coded_clip clip({.seconds = 0.4});
    // The last argument delays the picture by 1500 ms against the sound.
    ASSERT_EQ(mp4_file_destroy(record(name, clip, {}, 1500)), 0);
    // The wait must not be hidden in the length of a sample: each picture keeps its 40 ms.
    EXPECT_THAT(probe_packets(name, "v", "duration"), Each("40"));
    // The second picture shows at 1500 + 40 ms.
    EXPECT_EQ(presentation_times(name).at(1), 1540);
    EXPECT_EQ(start_of(name, "v").ffprobe_ms, 1500);
    EXPECT_EQ(start_of(name, "v").mediainfo_ms, 1500);
    EXPECT_EQ(start_of(name, "a").mediainfo_ms, 0);

    // The sound 1,977 ms after the picture, as an RTMP stream gave it.
    mp4_file_ptr file = mp4_file_create(name, "wb+");
    mp4_track& video = add_video_track(*file, clip);
    mp4_track& audio = *mp4_file_create_track(*file, mp4_aac_config{{aac_config}});
    interleave(
        clip,
        [&](const h264_picture& picture, uint32_t ms) {
            mp4_file_write_sample(video, {picture.data, picture.key, ms});
        },
        [&](byte_span frame, uint32_t ms) {
            // The clip's sound frames begin with a 7-byte ADTS header, which MP4 samples do not
            // carry.
            mp4_file_write_sample(audio, {frame.subspan(7), false, 1977 + ms});
        });
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);
    EXPECT_THAT(probe_packets(name, "a", "duration"), Each("64"));
    EXPECT_EQ(start_of(name, "a").ffprobe_ms, 1977);
    EXPECT_EQ(start_of(name, "a").mediainfo_ms, 1977);
    EXPECT_EQ(start_of(name, "v").ffprobe_ms, 0);

    // Tracks that start further apart do not share a clock.
    ASSERT_EQ(mp4_file_destroy(record(name, clip, {}, 40'000)), 0);
    // With 40 s between the tracks no empty edit is written: the picture starts at 0 and its
    // second sample follows at 40, as if it had never been late.
    EXPECT_EQ(probe_packets(name, "v", "pts").at(1), "40");
    EXPECT_EQ(start_of(name, "v").ffprobe_ms, 0);

    const std::string year_to_day = run("date -u +%F").substr(0, 10);
    const std::string created = run("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 " + name);
    // The date is asked for after the recording, so a run across midnight UTC sees the next day. A
    // creation time from 23:50 onwards is accepted for that reason.
    EXPECT_TRUE(created.starts_with(year_to_day) || created.find("T23:5") != std::string::npos) << created;
}

TEST(mp4_writer, other_readers_play_every_track_whole_to_the_end_of_the_longest) {
    const temp_dir scratch;
    const coded_clip clip;
    // The picture starts 1.5 s after the sound and ends after it, but the sound is the last track in the head.
    ASSERT_EQ(mp4_file_destroy(record(scratch / "a.mp4", clip, {}, 1500)), 0);
    const other_readers_verdict verdict = judge_by_other_readers(scratch / "a.mp4");
    EXPECT_EQ(verdict.pictures, clip.video.pictures.size());
    // The count is lowered by the frames that GStreamer's decoder holds back, so it does not stand
    // for lost samples.
    EXPECT_EQ(verdict.sounds, clip.audio.size() - gstreamer_sound_delay);
    EXPECT_TRUE(verdict.none_unselected);
    EXPECT_EQ(verdict.streams, "video,320,180,1 audio,1");
    // The picture waits 1.5 s and then runs for 2 s, so it and not the sound sets the duration.
    EXPECT_DOUBLE_EQ(verdict.duration_s, 1.5 + 2);
    EXPECT_EQ(verdict.mediainfo_disabled, 0u);
    EXPECT_DOUBLE_EQ(verdict.mediainfo_duration_s, 1.5 + 2);
}

TEST(mp4_writer, new_parameter_sets_before_a_key_picture_describe_the_pictures_from_there_on) {
    const temp_dir scratch;
    const std::string name = scratch / "a.mp4";
    const coded_clip large({.seconds = 1, .audio = false});
    const coded_clip small({.seconds = 0.4, .width = 160, .height = 90, .audio = false});
    byte_vector sets;
    // Each set goes behind its length in four bytes, the same form as the units inside a sample.
    for (const byte_vector& set : {small.video.sps, small.video.pps}) byte_writer(sets).be32(set.size()).put(set);

    mp4_file_ptr file = mp4_file_create(name, "wb+");
    mp4_track& video = add_video_track(*file, large);
    uint32_t ms = 0;
    for (const h264_picture& picture : large.video.pictures) {
        ASSERT_EQ(mp4_file_write_sample(video, {picture.data, picture.key, ms += picture_ms}), 0);
    }
    // The sets come alone and again in front of the key picture, as some sources send them.
    ASSERT_EQ(mp4_file_write_sample(video, {sets, false, ms}), 0);
    // The same sets now lead the sample that holds the first small picture.
    byte_vector first = sets;
    byte_writer(first).put(small.video.pictures[0].data);
    ASSERT_EQ(mp4_file_write_sample(video, {first, true, ms += picture_ms}), 0);
    // Starts at 1 because picture 0 went in with the sets.
    for (size_t i = 1; i < small.video.pictures.size(); ++i) {
        ASSERT_EQ(mp4_file_write_sample(video, {small.video.pictures[i].data, false, ms += picture_ms}), 0);
    }
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

    // The large pictures come first and the small ones after them. A lost picture, or one decoded
    // with the other size's sets, would break the list.
    std::vector<std::string> expected = picture_hashes(large.h264_file());
    for (const std::string& hash : picture_hashes(small.h264_file())) expected.push_back(hash);
    EXPECT_EQ(ffmpeg("-i " + name + " -f null -"), "");
    EXPECT_EQ(picture_hashes(name), expected);
    // Other readers must also find the 25 large and 10 small pictures, with nothing extra for the
    // sets sent alone.
    EXPECT_EQ(judge_by_other_readers(name).pictures, expected.size());
}

/// The access units of a raw stream with a delimiter in front of each, every unit behind its length.
std::vector<h264_picture> access_units(const std::string& annex_b_file) {
    // The length is given because the text begins with zero bytes, at which a plain C string would
    // end.
    constexpr std::string_view start_code("\0\0\1", 3);
    const std::string content = read_file(annex_b_file);
    std::vector<h264_picture> units;
    for (size_t at = content.find(start_code); at != std::string::npos;) {
        const size_t begin = at + start_code.size();
        at = content.find(start_code, begin);
        // Behind the last start code at is npos, and substr then stops at the end of the content.
        // Zeros at the end are cut because they belong to a four-byte start code or to padding; a
        // NAL unit does not end in a zero byte.
        const byte_span unit = bytes_of(trim_right(std::string_view(content).substr(begin, at - begin), {"\0", 1}));
        if (unit.empty()) continue;
        // A delimiter opens a new access unit. The first unit opens one too, so that back() is
        // valid even if the stream starts without a delimiter.
        if (h264_nal_type(unit) == h264_nal_aud || units.empty()) units.emplace_back();
        byte_writer(units.back().data).be32(static_cast<uint32_t>(unit.size())).put(unit);
        // One IDR unit makes the whole access unit a key picture, wherever it stands among the
        // others.
        units.back().key |= h264_nal_type(unit) == h264_nal_idr;
    }
    return units;
}

TEST(mp4_writer, parameter_sets_behind_a_delimiter_or_in_samples_of_their_own_describe_their_pictures) {
    const temp_dir scratch;
    const std::string name = scratch / "a.mp4";
    make_size_changes(scratch / "a.h264", 10);
    const std::vector<h264_picture> pictures = access_units(scratch / "a.h264");
    ASSERT_EQ(pictures.size(), 30u);
    const h264_stream first = read_h264(scratch / "a.h264");
    const std::vector<std::string> expected = picture_hashes(scratch / "a.h264");

    // Whole access units, as a sender gives them, and each unit alone, as a raw stream's reader sends them.
    for (const bool unit_by_unit : {false, true}) {
        SCOPED_TRACE(unit_by_unit ? "unit by unit" : "whole");
        mp4_file_ptr file = mp4_file_create(name, "wb+");
        // Only the first parameter sets are given here; the ones for later sizes have to be picked
        // out of the samples.
        mp4_track& video = *mp4_file_create_track(*file, mp4_h264_config{{{first.sps}}, {{first.pps}}});
        video.main_track = true;
        uint32_t ms = 0;
        for (const h264_picture& picture : pictures) {
            if (!unit_by_unit) {
                ASSERT_EQ(mp4_file_write_sample(video, {picture.data, picture.key, ms}), 0);
            }
            // In whole mode this walks an empty span and sends nothing, so exactly one of the two
            // ways is used per picture.
            for (const byte_span nal : h264_nal_units(unit_by_unit ? byte_span(picture.data) : byte_span())) {
                byte_vector alone;
                byte_writer(alone).be32(static_cast<uint32_t>(nal.size())).put(nal);
                // All units of a picture share one stamp, and only the IDR unit itself is marked
                // as key; delimiters and sets arrive unmarked.
                ASSERT_EQ(mp4_file_write_sample(video, {alone, h264_nal_type(nal) == h264_nal_idr, ms}), 0);
            }
            ms += picture_ms;
        }
        ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

        EXPECT_EQ(mp4_file_create(name, "rb")->h264_descriptions.size(), 3u);
        // However the units were sent, the file has one sample per picture: delimiters and sets
        // sent alone must not be counted as pictures.
        EXPECT_EQ(probe_packets(name, "v", "size").size(), pictures.size());
        EXPECT_EQ(ffmpeg("-i " + name + " -f null -"), "");
        EXPECT_EQ(picture_hashes(name), expected);
        EXPECT_EQ(judge_by_other_readers(name).pictures, pictures.size());
    }
}

TEST(mp4_writer, stamps_that_go_back_neither_drift_nor_stall) {
    mp4_track_clock clock;
    std::vector<uint32_t> steps;
    // A stamp that goes back gives a step of 0. After 5040 the small slip to 5035 does not move
    // the base, so 5080 gives 40 and not 45, which avoids drift. The fall to 100 is too far for
    // that: the clock starts anew there, and 140 gives 40 instead of waiting for 5040 to come
    // round again.
    for (const uint32_t tick : {5000, 5040, 5035, 5080, 100, 140}) steps.push_back(clock.advance(tick));
    EXPECT_THAT(steps, ElementsAre(0, 40, 0, 40, 0, 40));
}

TEST(mp4_writer, video_starts_at_a_key_picture_without_its_parameter_sets) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 0.2, .audio = false});
    const auto& pictures = clip.video.pictures;
    byte_vector with_sets;
    byte_writer out(with_sets);
    // Written as length and unit, so that any prefix of the buffer can serve as a test sample.
    for (const byte_vector& set : {clip.video.sps, clip.video.pps}) out.be32(set.size()).put(set);
    const size_t sets_size = with_sets.size();
    out.put(pictures[0].data);

    mp4_file_ptr file = mp4_file_create(scratch / "a.mp4", "wb+");
    mp4_track& video = add_video_track(*file, clip);
    // Four bytes are a length with no unit behind it, which is an error rather than an empty
    // sample.
    EXPECT_EQ(mp4_file_write_sample(video, {byte_span(with_sets).first(4)}), mp4_bad_sample);
    // A picture before the first key picture is accepted with 0 but not recorded, since nothing
    // could decode it.
    EXPECT_EQ(mp4_file_write_sample(video, {pictures[1].data}), 0);
    // Sets without a picture make no sample, even when the caller flags them as key.
    EXPECT_EQ(mp4_file_write_sample(video, {byte_span(with_sets).first(sets_size), true}), 0);
    // No key flag is passed here, yet the sample must come out as key: the writer finds that in
    // the units themselves.
    EXPECT_EQ(mp4_file_write_sample(video, {with_sets}), 0);
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

    file = mp4_file_create(scratch / "a.mp4", "rb");
    // One sample is left of the four writes. Its size is that of the bare picture, so the sets in
    // front were taken off, and 655360 is the default reserve (0xA0000).
    EXPECT_THAT(our_packets(*file, "h264"), ElementsAre("0," + std::to_string(pictures[0].data.size()) + ",655360,K_"));
    EXPECT_EQ(mp4_file_get_duration(*file), 62);
    EXPECT_EQ(file->h264.sps.at(0).width, 320u);
}

TEST(mp4_writer, bad_and_empty_tracks_do_not_cost_the_recording) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 0.2, .audio = false});
    const std::string name = scratch / "a.mp4";
    EXPECT_FALSE(mp4_file_create(name, "w"));
    // A file with no track and a file whose tracks stayed empty give different errors at the
    // close.
    EXPECT_EQ(mp4_file_destroy(mp4_file_create(name, "wb+")), mp4_no_tracks);
    mp4_file_ptr file = mp4_file_create(name, "wb+");
    add_video_track(*file, clip);
    EXPECT_EQ(mp4_file_destroy(std::move(file)), mp4_no_samples);

    file = mp4_file_create(name, "wb+");
    add_video_track(*file, clip);
    // A refused configuration returns null and leaves the file usable, which the rest of the test
    // depends on.
    for (const char* config : {"14", "04 08", "2c 08", "16 08"}) {
        EXPECT_FALSE(mp4_file_create_track(*file, mp4_aac_config{{hex(config)}})) << config;
    }
    EXPECT_FALSE(mp4_file_create_track(*file, mp4_h264_config{{{hex("67 00 00 00")}}, {{clip.video.pps}}}));
    // H.264 needs a picture parameter set as well as a sequence parameter set.
    EXPECT_FALSE(mp4_file_create_track(*file, mp4_h264_config{{{clip.video.sps}}, {}}));
    mp4_track& audio = *mp4_file_create_track(*file, mp4_aac_config{{hex("0c 08")}});  // AAC Main
    const byte_vector silence = hex("01 18 20 07");
    for (const uint32_t tick : {0, 64}) EXPECT_EQ(mp4_file_write_sample(audio, {silence, false, tick}), 0);
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);
    // The video track never got a sample and is left out of the file. Alone it made the close fail
    // above; beside a track with samples it does not.
    EXPECT_EQ(run("ffprobe -v warning -show_entries stream=codec_name,nb_frames -of csv=p=0 " + name), "aac,2\n");
}

TEST(mp4_writer, a_full_disk_keeps_what_was_written_before_it) {
    const temp_dir scratch;
    const coded_clip clip;
    const std::string name = scratch / "a.mp4";
    // A first, undisturbed recording tells how much data the clip makes.
    const uint64_t data_size = record(name, clip)->data_size;
    {
        // Leaves room for the reserve and half the data. The block ends the shortage before ffmpeg
        // and the other tools run.
        const full_disk disk(mp4_limits().reserve + data_size / 2);
        // The close succeeds although samples were lost, because the head still fits in the
        // reserve at the front.
        ASSERT_EQ(mp4_file_destroy(record(name, clip)), 0);
    }
    EXPECT_EQ(top_level_boxes(name), "ftyp moov skip wide mdat ");
    EXPECT_EQ(ffmpeg("-i " + name + " -f null -"), "");
    const std::vector<std::string> kept = picture_hashes(name);
    EXPECT_GT(kept.size(), 15u);
    // What is kept has to be an unbroken stretch of the source, with no picture missing in the
    // middle.
    EXPECT_TRUE(is_run_of(kept, picture_hashes(clip.h264_file())));

    const full_disk disk(1000);
    // 1000 bytes cannot even hold the default reserve, so the failure shows at creation and not at
    // the first sample.
    EXPECT_FALSE(mp4_file_create(name, "wb+"));
}

TEST(mp4_writer, samples_gathered_for_a_full_disk_leave_the_rest_in_time) {
    const temp_dir scratch;
    const coded_clip clip;
    const std::string name = scratch / "a.mp4";
    const auto& pictures = clip.video.pictures;
    // Samples are collected up to 4000 bytes before they are written, so one failed write concerns
    // several samples at once.
    mp4_file_ptr file = mp4_file_create(name, "wb+", {.gathered_size = 4000});
    mp4_track& video = add_video_track(*file, clip);
    mp4_track& audio = *mp4_file_create_track(*file, mp4_aac_config{{aac_config}});
    // From the fifth picture to the tenth the disk has room for a part of one write.
    std::unique_ptr<full_disk> disk;
    uint32_t refused = 0;
    interleave(
        clip,
        [&](const h264_picture& picture, uint32_t ms) {
            // The limit lies 1500 bytes behind the data so far, less than one gathered write, so
            // that write is cut in the middle.
            if (ms == 5 * picture_ms) disk = std::make_unique<full_disk>(file->limits.reserve + file->data_size + 1500);
            // Room returns at picture index 10, which is a key picture, so recording can resume
            // there at once.
            if (ms == 10 * picture_ms) disk.reset();
            // Counts the writes that returned an error; the test is only worth something if there
            // was at least one.
            refused += mp4_file_write_sample(video, {picture.data, picture.key, ms}) != 0;
        },
        [&](byte_span frame, uint32_t ms) {
            refused += mp4_file_write_sample(audio, {frame.subspan(7), false, ms}) != 0;
        });
    EXPECT_GT(refused, 0u);
    ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

    EXPECT_EQ(ffmpeg("-i " + name + " -f null -"), "");
    const std::vector<std::string> kept = picture_hashes(name);
    const std::vector<std::string> all = picture_hashes(clip.h264_file());
    ASSERT_LT(kept.size(), all.size());
    // What arrived of the write that the disk cut short is kept; the rest resumes at the next key picture.
    const size_t before = static_cast<size_t>(std::ranges::mismatch(kept, all).in1 - kept.begin());
    EXPECT_GE(before, 5u);
    // After the gap the pictures continue with index 10 exactly: none from the shortage slips in,
    // and none after it is lost.
    EXPECT_EQ(std::vector(kept.begin() + before, kept.end()), std::vector(all.begin() + 10, all.end()));
    // The lost samples' time is not lost: both tracks end when the clip does.
    const auto last = [&](const char* stream) { return probe_packets(name, stream, "dts").back(); };
    // The clip's 50 pictures make the last decode time 49 * 40 = 1960 ms, even though some in
    // between are missing.
    EXPECT_EQ(std::stod(last("v")), double((pictures.size() - 1) * picture_ms));
    EXPECT_EQ(std::stod(last("a")), double((clip.audio.size() - 1) * sound_ms));
}

TEST(mp4_writer, a_disk_that_fills_at_the_close_is_reported_and_keeps_what_arrived) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 0.4});
    const std::string name = scratch / "a.mp4";
    mp4_file_ptr file = record(name, clip);
    // The clip is smaller than the gathering limit, so its samples are still in memory and the
    // writing falls to the close.
    ASSERT_LT(file->data_size, mp4_limits().gathered_size);
    {
        const full_disk disk(file->limits.reserve + file->data_size / 2);
        // EFBIG is the system's error for a file that hits its size limit. It reaches the caller,
        // but the file is still completed with what arrived.
        EXPECT_EQ(mp4_file_destroy(std::move(file)), EFBIG);
    }
    EXPECT_EQ(ffmpeg("-i " + name + " -f null -"), "");
    const std::vector<std::string> kept = picture_hashes(name);
    EXPECT_GT(kept.size(), 2u);
    EXPECT_LT(kept.size(), clip.video.pictures.size());
    EXPECT_TRUE(is_run_of(kept, picture_hashes(clip.h264_file())));
}

TEST(mp4_reader, finds_the_same_samples_in_ffmpegs_files_as_ffprobe) {
    const temp_dir scratch;
    // The second setting puts the head first and cuts the tracks into many small interleaved
    // chunks, which exercises the lookup from sample to chunk.
    for (const char* extra : {"", "-movflags +faststart -chunk_size 3000 -chunk_duration 300000"}) {
        make_clip(scratch / "a.mp4", {.sample_rate = 44100, .channels = 2, .extra = extra});
        expect_same_packets_as_ffprobe(scratch / "a.mp4");
    }
    // With B pictures, stored with offsets that are all positive and with some that are negative.
    for (const char* extra : {"", "-movflags +negative_cts_offsets"}) {
        SCOPED_TRACE(extra);
        make_clip(scratch / "b.mp4", {.b_pictures = 3, .audio = false, .extra = extra});
        const mp4_file_ptr file = mp4_file_create(scratch / "b.mp4", "rb");
        mp4_track& video = *mp4_file_open_track(*file, "h264");
        std::vector<int64_t> shown;
        int32_t least_offset = 0;
        for (mp4_sample_info info; !info.is_last;) {
            ASSERT_EQ(mp4_track_sample_query(video, mp4_seek_type::sample, info.sample_no + 1, info), 0);
            // Widened to a signed 64-bit value before adding, because the offset can be negative.
            shown.push_back(int64_t{info.time_ms} + info.composition_offset_ms);
            least_offset = std::min(least_offset, info.composition_offset_ms);
        }
        // Makes sure that each input is what it claims to be: negative offsets occur only with the
        // extra flag, which is the non-empty string.
        EXPECT_EQ(least_offset < 0, *extra != 0);
        const auto probed = picture_times(scratch / "b.mp4");
        ASSERT_EQ(shown.size(), probed.size());
        for (size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(shown[i] - shown[0], probed[i].second - probed[0].second) << i;
    }
    // This is the file from the loop's last turn, the one with small chunks.
    const mp4_file_ptr file = mp4_file_create(scratch / "a.mp4", "rb");
    EXPECT_THAT(file->aac, ElementsAre(testing::FieldsAre(hex("12 10"), 2, 4, 2, 0)));

    // Backwards no sample follows the one asked for before it.
    const std::vector<std::string> packets = probe_packets(scratch / "a.mp4", "a", "pos");
    mp4_track& audio = *mp4_file_open_track(*file, "aac");
    // Counts down, so a reader that remembers its place in the tables cannot profit from it and
    // has to find each sample afresh.
    for (auto n = static_cast<uint32_t>(packets.size()); n > 0; --n) {
        mp4_sample_info info;
        ASSERT_EQ(mp4_track_sample_query(audio, mp4_seek_type::sample, n, info), 0);
        // Sample numbers start at 1 and the list at 0, hence n - 1.
        ASSERT_EQ(info.offset, std::stoull(packets[n - 1]));
    }
}

TEST(mp4_reader, reads_quicktime_sound_keeps_the_picture_of_sound_it_cannot_read_and_refuses_fragments) {
    const temp_dir scratch;
    make_clip(scratch / "a.mov", {.seconds = 1});
    expect_same_packets_as_ffprobe(scratch / "a.mov");

    std::string bytes = read_file(scratch / "a.mov");
    // Renames the box that holds the sound's configuration. The new name is as long as the old
    // one, so all sizes and offsets in the file stay right.
    bytes.replace(bytes.find("esds"), 4, "xsds");
    write_file(scratch / "b.mov", bytes);
    const mp4_file_ptr picture_alone = mp4_file_create(scratch / "b.mov", "rb");
    ASSERT_TRUE(picture_alone);
    // The sound is left out while the picture opens as usual.
    EXPECT_TRUE(picture_alone->aac.empty());
    EXPECT_THAT(picture_alone->h264.sps, testing::SizeIs(1));

    // Such a file has an empty head and describes its samples in later fragments, so opening it is
    // refused rather than showing no samples.
    make_clip(scratch / "f.mp4", {.seconds = 1, .extra = "-movflags +frag_keyframe+empty_moov"});
    EXPECT_FALSE(mp4_file_create(scratch / "f.mp4", "rb"));
}

/// x264 with B pictures, as most publishers use it: pictures are stored in another order than they show, and with
/// the times shifted back, the first ones show before they are decoded.
TEST(mp4_writer, b_pictures_show_when_their_source_shows_them) {
    const temp_dir scratch;
    const std::string source = scratch / "b.flv";
    make_clip(source, {.b_pictures = 3, .audio = false});
    // Copies the stream unchanged into a raw file, where the pictures stand in decode order like
    // the packets listed by picture_times.
    ffmpeg("-i " + source + " -c copy " + scratch / "b.h264");
    const h264_stream video = read_h264(scratch / "b.h264");
    const auto shown = picture_times(source);
    // Times and pictures are paired by index below, so the counts have to agree.
    ASSERT_EQ(shown.size(), video.pictures.size());

    // -120 ms is three pictures of 40 ms. It makes some pictures show before their decode time, as
    // their offsets become negative.
    for (const int32_t shift : {0, -120}) {
        SCOPED_TRACE(shift);
        const std::string name = scratch / "b.mp4";
        mp4_file_ptr file = mp4_file_create(name, "wb+");
        mp4_track& track = *mp4_file_create_track(*file, mp4_h264_config{{{video.sps}}, {{video.pps}}});
        track.main_track = true;
        std::vector<int32_t> offsets;
        for (size_t i = 0; i < shown.size(); ++i) {
            const auto [dts, pts] = shown[i];
            // The offset is presentation minus decode time: decoded at 40 and shown at 160 gives
            // 120, or 0 with the shift.
            offsets.push_back(static_cast<int32_t>(pts - dts) + shift);
            const mp4_sample sample{video.pictures[i].data, video.pictures[i].key, static_cast<uint32_t>(dts),
                                    offsets.back()};
            ASSERT_EQ(mp4_file_write_sample(track, sample), 0);
        }
        ASSERT_EQ(mp4_file_destroy(std::move(file)), 0);

        const std::string bytes = read_file(name);
        const size_t ctts = bytes.find("ctts");
        ASSERT_NE(ctts, std::string::npos);
        // The version byte follows the four letters of the type. Version 1 stores signed offsets
        // and is needed once one is negative; version 0 is kept otherwise.
        EXPECT_EQ(bytes[ctts + 4], shift < 0 ? 1 : 0) << "the version";
        const auto recorded = picture_times(name);
        ASSERT_EQ(recorded.size(), shown.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            // The shift is the same for every picture, so it drops out of the distances and both
            // passes must match the source.
            EXPECT_EQ(recorded[i].second - recorded[0].second, shown[i].second - shown[0].second) << i;
        }
        EXPECT_EQ(picture_hashes(name), picture_hashes(source));

        file = mp4_file_create(name, "rb");
        mp4_track& reading = *mp4_file_open_track(*file, "h264");
        mp4_sample sample;
        for (const int32_t offset : offsets) {
            // Without a seek, reading starts at the first sample and goes on in decode order,
            // which is the order of offsets.
            ASSERT_EQ(mp4_file_read_sample(reading, sample), 0);
            EXPECT_EQ(sample.composition_offset, offset);
        }
    }
}

// Gives each test a fresh recording of 3 s, opened for reading: 75 pictures of 40 ms with a key
// picture at samples 1, 11, 21 and so on up to 71.
class mp4_recorded : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mp4_file_destroy(record(name, clip, {.reserve = 4000})), 0);
        file = mp4_file_create(name, "rb");
        video = mp4_file_open_track(*file, "h264");
        video->main_track = true;
    }

    // Declared first because name is built from it. Members are destroyed in reverse, so the file
    // is closed before its directory goes.
    temp_dir scratch;
    const std::string name = scratch / "a.mp4";
    const coded_clip clip{{.seconds = 3}};
    mp4_file_ptr file;
    // Points into file and is valid only as long as that is open.
    mp4_track* video = nullptr;
    mp4_sample_info info;
};

TEST_F(mp4_recorded, queries_choose_by_number_time_and_key_picture) {
    // Each case is type, value and the sample found or the error. Times count in whole seconds:
    // 1999 ms becomes 1000 ms, which is sample 26, and its key picture is 21. Types 2 and 5 stay
    // on a key picture if they hit one, otherwise they go to the one before the last: 25 gives 11,
    // 21 gives 21. They stop at the first, so 5 gives 1.
    const std::tuple<uint32_t, uint32_t, int> cases[] = {
        {0, 25, 25},   {0, 0, -6},    {0, 76, -6},   {1, 25, 21},   {1, 21, 21},   {1, 999, 71},
        {2, 25, 11},   {2, 21, 21},   {2, 5, 1},     {3, 1999, 26}, {3, 3000, -6}, {3, 4000, -3},
        {4, 1999, 21}, {4, 3000, 71}, {5, 1000, 11}, {5, 2000, 51}, {6, 1, -4}};
    for (const auto& [type, value, expected] : cases) {
        const int result = mp4_track_sample_query(*video, mp4_seek_type{type}, value, info);
        // Sample numbers are positive and errors negative, so one column can hold both.
        EXPECT_EQ(result == 0 ? static_cast<int>(info.sample_no) : result, expected) << type << ' ' << value;
    }
    mp4_file_info about;
    ASSERT_EQ(mp4_file_get_info(*file, about), 0);
    EXPECT_THAT(about, testing::FieldsAre(read_file(name).size(), 3000, 75, 51));
}

TEST_F(mp4_recorded, samples_are_read_at_random_and_in_order) {
    const byte_vector& wanted = clip.video.pictures[30].data;
    // Exactly as long as the sample, so that one byte less is the smallest buffer that is too
    // short.
    byte_vector buffer(wanted.size());
    EXPECT_EQ(mp4_track_sample_read(*video, 0, buffer, info), -1);
    // Number 76 is past the end here as in the queries, but reading has its own error codes: -3,
    // where the query gives -6.
    EXPECT_EQ(mp4_track_sample_read(*video, 76, buffer, info), -3);
    EXPECT_EQ(mp4_track_sample_read(*video, 31, std::span(buffer).subspan(1), info), -4);
    // Sample 31 is pictures[30], as samples are numbered from 1.
    EXPECT_EQ(mp4_track_sample_read(*video, 31, buffer, info), 0);
    EXPECT_EQ(buffer, wanted);

    mp4_track& audio = *mp4_file_open_track(*file, "aac");
    uint32_t actual_ms = 0;
    ASSERT_EQ(mp4_file_seek(*file, 1200, actual_ms), 0);
    // The seek reports where it landed, which can differ from the time asked for: 1200 goes in,
    // and 41 * 40 = 1640 comes out.
    EXPECT_EQ(actual_ms, 41 * picture_ms);
    mp4_sample sample;
    for (uint32_t next = 41; next < 75; ++next) {
        ASSERT_EQ(mp4_file_read_sample(*video, sample), 0);
        EXPECT_EQ(to_vector(sample.data), clip.video.pictures[next].data);
        EXPECT_EQ(sample.tick, (next + 1) * picture_ms);
    }
    // The end of a track is 1, not a negative error, so a caller can tell it from a failed read.
    EXPECT_EQ(mp4_file_read_sample(*video, sample), 1);
    ASSERT_EQ(mp4_file_read_sample(audio, sample), 0);
    // The seek also moved the sound track, although only the video is marked as the main one.
    EXPECT_EQ(to_vector(sample.data), to_vector(byte_span(clip.audio[32]).subspan(7)));

    const mp4_box& moov = *file->root.find("moov");
    // The tracks are told apart by their volume: false finds the silent picture track, true the
    // sound. The addresses are compared, so it must be the same box that the open track uses.
    EXPECT_EQ(mp4_find_trak_by_volume(moov, false), video->reading.trak);
    EXPECT_EQ(mp4_find_trak_by_volume(moov, true), audio.reading.trak);
}

TEST_F(mp4_recorded, damage_gives_an_error_at_the_step_that_meets_it) {
    const std::string whole = read_file(name);
    // Names the first step that fails, or "plays" if none does, so the table can demand that
    // damage is noticed neither too early nor too late.
    const auto outcome = [&](const std::string& bytes) -> std::string {
        write_file(scratch / "bad.mp4", bytes);
        const mp4_file_ptr bad = mp4_file_create(scratch / "bad.mp4", "rb");
        if (!bad) return "open";
        mp4_track& track = *mp4_file_open_track(*bad, "h264");
        // Asks for the key picture nearest to the last sample, so the tables have to hold up
        // almost to their end.
        if (mp4_track_sample_query(track, mp4_seek_type::key_sample, 75, info) != 0) return "query";
        // The tables can be sound while the sample they point to lies outside the file; that is
        // the "read" outcome.
        return mp4_file_holds(*bad, info) ? "plays" : "read";
    };
    // The offset counts from the first letter of the box type: -4 is the size in front of it, 0
    // the type itself, 4 and up the content. Some damage must do no harm: a bad sound
    // configuration, for example, leaves the picture playing.
    const std::tuple<std::string, int, uint32_t, std::string> cases[] = {
        {"moov", -4, 0xffffffff, "open"}, {"moov", -4, 4, "open"},           {"stts", -4, 8, "open"},
        {"trak", -4, 0, "open"},          {"avcC", 8, 0xffe1ffff, "open"},   {"esds", 8, 0x03130000, "plays"},
        {"mdhd", 16, 0, "query"},         {"stsz", 12, 0xffffffff, "query"}, {"stts", 8, 0x20000001, "query"},
        {"stsc", 12, 0, "query"},         {"stsc", 16, 0, "query"},          {"stco", 8, 5, "query"},
        {"stss", 8, 0, "query"},          {"stsz", 8, 0xfffffff0, "read"},   {"mdat", -4, 0, "plays"},
        {"vmhd", 0, 0x75756964, "plays"}, {"stsz", 8, 10, "plays"}};
    for (const auto& [box, offset, value, expected] : cases) {
        // Each case starts from a new copy, so the damage does not add up.
        byte_vector bytes = to_vector(bytes_of(whole));
        span_writer(std::span(bytes).subspan(whole.find(box) + offset)).be32(value);
        EXPECT_EQ(outcome(std::string(text_of(bytes))), expected) << box << ' ' << offset;
    }
    EXPECT_EQ(outcome(whole.substr(0, 500)), "open");
    // The head is at the front and survives the cut, so the file opens and the query works, but
    // the late sample is no longer there.
    EXPECT_EQ(outcome(whole.substr(0, whole.size() / 2)), "read");

    // The box claims 0xf0f0f0f0 bytes, about 4.04 thousand million. The file is then stretched to
    // 5 thousand million, so the claim fits inside it and comparing with the file's length is not
    // enough to refuse it.
    write_file(scratch / "huge.mp4", "\xf0\xf0\xf0\xf0moov");
    std::filesystem::resize_file(scratch / "huge.mp4", 5'000'000'000);
    EXPECT_FALSE(mp4_file_create(scratch / "huge.mp4", "rb"));

    // Opening a pipe for reading normally waits until someone writes to it. Nobody does here, so a
    // reader that simply opened it would hang the test.
    ASSERT_EQ(mkfifo((scratch / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(mp4_file_create(scratch / "pipe", "rb"));
}

}  // namespace
}  // namespace jme::test

// The AAC and H.264 helpers, and the format blocks.
#include <gtest/gtest.h>

#include "jcore/container/bits.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using units = std::vector<byte_vector>;

// Copies each unit's bytes so that a list can be compared by content with the tables below.
units bytes_in(const std::vector<jfmt_h264_nal>& list) {
    units found;
    for (const jfmt_h264_nal& nal : list) found.push_back(to_vector(nal.data));
    return found;
}

/// A set from its fields after the level: a number is a ue(v), and "b" is followed by plain bits.
byte_vector make_sps(uint8_t profile, std::string_view fields) {
    // The unit header 0x67 marks a sequence parameter set; then come the profile, no constraint
    // flags, and level 3.0.
    byte_vector raw{0x67, profile, 0, 30};
    bit_writer out(raw);
    for (const std::string_view field : split(fields, " ")) {
        // A "b" with nothing behind it adds no bits, so callers can end a string with it and
        // append the digits.
        if (field[0] == 'b') {
            for (const char bit : field.substr(1)) out.flag(bit == '1');
        } else {
            // ue(v) writes the value plus one in binary behind one zero fewer than it has digits:
            // 4 becomes 5, 101, and is written 00101.
            const uint32_t code = std::stoul(std::string(field)) + 1;
            out.write(0, std::bit_width(code) - 1).write(code, std::bit_width(code));
        }
    }
    // Escaping adds at most one byte for every two raw ones, so double the size is enough; resize
    // then cuts it to what was written.
    byte_vector nal(2 * raw.size());
    nal.resize(jfmt_video_h264_nal_convert_from_raw(raw, nal));
    return nal;
}

TEST(h264, the_sps_reader_agrees_with_ffprobe) {
    const temp_dir dir;
    const std::string file = dir / "clip.h264";
    // The pictures are chosen for what the reader must get past: sizes that are no multiple of 16
    // are cropped, in units that depend on the chroma format and on interlacing, and cqm=jvt
    // writes scaling lists ahead of the size.
    const std::pair<const char*, const char*> cases[] = {
        {"320x240:r=25", "-pix_fmt yuv420p -profile:v baseline"},
        {"320x240:r=30000/1001", "-pix_fmt yuv420p -profile:v high -x264-params cqm=jvt:overscan=show:chromaloc=1"},
        {"322x182:r=15", "-pix_fmt yuv420p -vf setsar=7/5 -colorspace bt709"},
        {"320x180:r=25", "-pix_fmt yuv420p -flags +ildct+ilme"},
        {"322x181:r=50", "-pix_fmt yuv422p"},
        {"321x181:r=60", "-pix_fmt yuv444p -x264-params cqm=jvt"},
        {"321x181:r=10", "-pix_fmt gray"},
    };
    for (const auto& [picture, options] : cases) {
        SCOPED_TRACE(options);
        ffmpeg(format("-f lavfi -i testsrc=s=%s -frames:v 4 -c:v libx264 %s %s", picture, options, file.c_str()));
        const std::string probed =
            run("ffprobe -v error -show_entries stream=width,height,r_frame_rate -of csv=p=0 " + file);
        std::vector<int> numbers;
        for (const std::string_view field : split(probed, ",/\n")) numbers.push_back(std::stoi(std::string(field)));

        jfmt_h264_sps sps;
        ASSERT_EQ(jfmt_video_h264_decode_sps(read_h264(file).sps, sps), 0);
        EXPECT_EQ(sps.width, numbers.at(0));
        EXPECT_EQ(sps.height, numbers.at(1));
        // Half a microsecond allows rounding but not truncation: at 30000/1001 a frame lasts
        // 33366.67, so 33367 passes and 33366 does not.
        EXPECT_NEAR(sps.frame_us, 1e6 * numbers.at(3) / numbers.at(2), 0.5);
        const std::string reorder = run("ffprobe -v error -show_entries stream=has_b_frames -of csv=p=0 " + file);
        EXPECT_EQ(sps.reorder_frames, std::stoi(reorder));
    }
}

TEST(h264, unusual_parameter_sets_are_read_and_impossible_ones_refused) {
    // Up to the timing values: 39 and 29 are macroblock counts less one, so the picture is 40 by
    // 30 blocks of 16, or 640x480. The last group of five bits skips four optional parts and
    // announces timing.
    const std::string timing = "0 0 2 1 b0 39 29 b110 b1 b00001 b";
    const std::string one = std::string(31, '0') + '1';
    // One unit per tick and a time scale of 50. A frame takes two ticks, so this is 25 frames a
    // second, or 40'000 us.
    const std::string at_25 = timing + one + " b" + std::string(26, '0') + "110010 b1";
    const std::string hrd = "0 b00000000 100 100 b1 b00000000000000000000";
    // Rows without a size expect a refusal. In the scaling lists, code 16 means -8, which takes
    // the starting 8 to 0 and ends a list after one entry; the last list gets there with +1 and
    // -9. Cropping 160 on both sides in units of two samples removes all 640. A bad or missing
    // frame time gives 0, and a cut after the timing only leaves reorder_frames empty: neither
    // refuses the set.
    const struct {
        const char* what;
        uint8_t profile;
        std::string fields;
        int width, height, frame_us;
        std::optional<int32_t> reorder_frames;
    } cases[] = {
        {"order type 1", 66, "0 0 1 b0 3 4 2 1 1 1 b0 39 29 b1100", 640, 480, 0},
        {"scaling lists", 244, "0 3 b0 0 0 b01 b1 16 b0000000000 b1 1 18 0 2 1 b0 39 29 b1100", 640, 480, 0},
        {"no time scale", 66, timing + one + std::string(33, '0'), 640, 480, 0},
        {"frame time overflows", 66, timing + "01" + std::string(30, '0') + one + '0', 640, 480, 0},
        {"id 32", 66, "32 0 2 1 b0 39 29 b1100"},
        {"frame number bits", 66, "0 13 2 1 b0 39 29 b1100"},
        {"order type 3", 66, "0 0 3 1 b0 39 29 b1100"},
        {"cropped away", 66, "0 0 2 1 b0 39 29 b111 160 160 0 0 b0"},
        {"code too long", 66, "0 0 2 1 b0 40000000 29 b1100"},
        {"endless cycle", 66, "0 0 1 b0 0 0 30000000"},
        {"cut short", 66, timing + one},
        {"reordering", 66, at_25 + " b0 b0 b0 b1 b1 2 1 16 16 2 4", 640, 480, 40'000, 2},
        {"reordering after HRD", 66, at_25 + " b1 " + hrd + " b1 " + hrd + " b0 b0 b1 b1 2 1 16 16 1 2", 640, 480,
         40'000, 1},
        {"reordering cut short", 66, at_25 + " b0001 b1 2 1 16", 640, 480, 40'000},
    };
    for (const auto& [what, profile, fields, width, height, frame_us, reorder_frames] : cases) {
        // A fresh set for each row: a refused one must leave size and frame time at 0.
        jfmt_h264_sps sps;
        EXPECT_EQ(jfmt_video_h264_decode_sps(make_sps(profile, fields), sps), width != 0 ? 0 : -1) << what;
        EXPECT_EQ(std::tie(sps.width, sps.height, sps.frame_us), std::tie(width, height, frame_us)) << what;
        EXPECT_EQ(sps.reorder_frames, reorder_frames) << what;
    }

    uint32_t value = 0;
    // The first byte is the unit header and is skipped. 0x28 starts with 00101, which is 4; 0x01
    // has seven zeros before its 1 and then runs out of bits.
    EXPECT_EQ(jfmt_video_h264_read_ue(hex("65 28"), value), 0);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(jfmt_video_h264_read_ue(hex("65 01"), value), -1);
}

TEST(h264, buffers_split_into_their_units) {
    // Bytes before the first start code are dropped, and empty units are not listed. A zero ahead
    // of 00 00 01 goes with the start code, except right after an escape byte 03, where it stays
    // in the unit. Without a start code, the four bytes are taken as one unit, but two are too
    // few.
    const std::pair<const char*, units> annex_b[] = {
        {"ff 00 00 00 01 67 00 00 01 68 00 00 00 01 65", {hex("67"), hex("68"), hex("65")}},
        {"00 00 01 65 00 00 03 00 00 00 01 41", {hex("65 00 00 03 00"), hex("41")}},
        {"00 00 01 65 00 00 03 00 00 01 41", {hex("65 00 00 03"), hex("41")}},
        {"00 00 01 00 00 00 00 01 41 00 00 01", {hex("41")}},
        {"65 01 02 03", {hex("65 01 02 03")}},
        {"65 01", {}},
    };
    for (const auto& [text, expected] : annex_b) {
        EXPECT_EQ(bytes_in(jfmt_video_h264_nal_list_create(hex(text))), expected) << text;
    }
    EXPECT_EQ(jfmt_video_h264_get_nal(hex("00 00 01 65 00 00 03 00 00 03 01"))->escapes, 2u);

    // Here each unit follows its length in four big-endian bytes. A length of 0 is skipped and a
    // stub of a length at the end ignored, but a length past the end voids the whole list, good
    // units included. 0xfffffffc plus the four length bytes is 2^32, so a 32-bit sum would wrap to
    // 0 and let it through.
    const std::pair<const char*, units> prefixed[] = {
        {"00 00 00 02 aa bb 00 00 00 00 00 00 00 01 cc 00 00", {hex("aa bb"), hex("cc")}},
        {"00 00 00 01 aa 00 00 00 02 bb", {}},
        {"ff ff ff fc aa", {}},
    };
    for (const auto& [text, expected] : prefixed) {
        EXPECT_EQ(bytes_in(jfmt_video_h264_nal_list_create2(hex(text))), expected) << text;
    }
}

TEST(h264, emulation_prevention_is_inserted_and_removed_across_any_cut) {
    // An escape 03 goes in when two zeros are followed by a byte of 3 or less, and counting starts
    // again after it: five zeros need two escapes. 00 00 07 needs none, nor do the two zeros at
    // the end.
    const byte_vector raw = hex("00 00 01 00 00 00 00 00 07 00 00 03 00 00");
    const byte_vector escaped = hex("00 00 03 01 00 00 03 00 00 03 00 07 00 00 03 03 00 00");
    byte_vector out(escaped.size());
    EXPECT_EQ(jfmt_video_h264_nal_convert_from_raw(raw, out), std::ssize(escaped));
    EXPECT_EQ(out, escaped);
    // With one byte too few the writer must report it and not cut the unit.
    EXPECT_EQ(jfmt_video_h264_nal_convert_from_raw(raw, std::span(out).subspan(1)), -2);

    // `zeros` carries the run of zeros from one call to the next. If the cut falls between 00 00
    // and 03, only that count tells the second call that the 03 is an escape.
    for (size_t cut = 1; cut < escaped.size(); ++cut) {
        // The 0xff filling makes bytes that were never written stand out in the comparison.
        out.assign(raw.size(), 0xff);
        int zeros = 0;
        const int first = jfmt_video_h264_nal_convert_to_raw(byte_span(escaped).first(cut), out, &zeros);
        jfmt_video_h264_nal_convert_to_raw(byte_span(escaped).subspan(cut), std::span(out).subspan(first), &zeros);
        EXPECT_EQ(out, raw) << cut;
    }
}

TEST(h264, a_stream_that_is_split_unescaped_and_rejoined_decodes_the_same) {
    const temp_dir dir;
    // Several slices put more than one unit into each picture.
    make_clip(dir / "in.h264", {.seconds = 1, .extra = "-x264-params slices=3"});
    const std::string original = read_file(dir / "in.h264");
    byte_vector joined;
    for (const jfmt_h264_nal& nal : jfmt_video_h264_nal_list_create(bytes_of(original))) {
        // `escapes` gives the exact raw size in advance, so both conversions run in buffers
        // without a spare byte.
        byte_vector raw(nal.data.size() - nal.escapes), escaped(nal.data.size());
        ASSERT_EQ(jfmt_video_h264_nal_convert_to_raw(nal.data, raw), std::ssize(raw));
        ASSERT_EQ(jfmt_video_h264_nal_convert_from_raw(raw, escaped), std::ssize(escaped));
        byte_writer(joined).put(h264_start_code).put(escaped);
    }
    write_file(dir / "out.h264", text_of(joined));
    // Only decoded pictures are compared: every start code was written anew, so the files need not
    // match byte for byte.
    EXPECT_EQ(picture_hashes(dir / "out.h264"), picture_hashes(dir / "in.h264"));
}

TEST(aac, configurations_are_written_and_read) {
    // Five bits of object type, four of rate index and four of channels: 44100 Hz stereo is 00010
    // 0100 0010 and three zero bits, which is 12 10.
    const std::tuple<uint32_t, int, const char*> cases[] = {
        {44100, 2, "12 10"}, {16000, 1, "14 08"}, {96000, 1, "10 08"}, {7350, 1, "17 88 00 1c b6"}};
    for (const auto& [rate, channels, bytes] : cases) {
        byte_vector out(16);
        out.resize(jfmt_audio_aac_config_encode(out, aac_object_type_lc, rate, channels));
        EXPECT_EQ(out, hex(bytes));
        jfmt_aac_config config;
        EXPECT_EQ(jfmt_audio_aac_config_decode(out, config), 0);
        EXPECT_EQ(std::tie(config.object_type, config.sample_rate, config.channels), std::tuple(2, rate, channels));
    }
    uint8_t small[4];
    // This rate takes five bytes, as in the table, so four are too few.
    EXPECT_EQ(jfmt_audio_aac_config_encode(small, 2, 7350, 1), -2);
    jfmt_aac_config config;
    // The first and last are forms from the table with their last byte missing.
    for (const char* bad : {"12", "16 08", "17 88 00 1c"}) {
        EXPECT_EQ(jfmt_audio_aac_config_decode(hex(bad), config), -1);
    }
}

TEST(aac, adts_headers_at_their_limits) {
    byte_vector out(aac_adts_header_size);
    EXPECT_EQ(jfmt_audio_aac_adts_header_encode(out, 1, 0, 1, 44100, 2, 371), 0);
    // The length field counts the header too: 371 + 7 is 378, or 0x17a, spread over 13 bits of the
    // bytes 80 2f 5f.
    EXPECT_EQ(out, hex("ff f9 50 80 2f 5f fc"));
    // 8184 + 7 is 8191, the most that 13 bits hold; one byte more must be refused, not wrapped.
    EXPECT_EQ(jfmt_audio_aac_adts_header_encode(out, 1, 0, 1, 44100, 2, 8184), 0);
    EXPECT_EQ(jfmt_audio_aac_adts_header_encode(out, 1, 0, 1, 44100, 2, 8185), -1);

    jfmt_aac_adts_header header;
    EXPECT_EQ(jfmt_audio_aac_adts_header_decode(hex("ff f9 60 40 0d 7f"), header), -1);
    EXPECT_EQ(jfmt_audio_aac_adts_header_decode(hex("ff f9 60 40 0d 7f fc"), header), -2);
    // The low bit of f8 is clear, so a two-byte CRC follows the seven header bytes, and only one
    // of its bytes is here.
    EXPECT_EQ(jfmt_audio_aac_adts_header_decode(hex("ff f8 60 40 0d 7f fc 12"), header), -2);
    EXPECT_EQ(jfmt_audio_aac_adts_header_decode(hex("00 01 ff f8 60 40 0d 7f fc 12 34"), header), 0);
    // The two stray bytes ahead of the sync word are skipped but counted in header_length: 2 + 7 +
    // 2 for the CRC.
    EXPECT_EQ(std::tie(header.header_start, header.header_length, header.crc), std::tuple(2u, 11u, 0x1234));
    // The length is read from the header as 13 << 3 | 3; the payload need not be in the buffer.
    EXPECT_EQ(header.aac_frame_length, 107);
    // Two blocks: where the second begins, then the CRC.
    EXPECT_EQ(jfmt_audio_aac_adts_header_decode(hex("ff f8 60 40 0d 7f fd 00 40 12 34 00"), header), 0);
    // No bytes are skipped this time: 7, two for the second block's position and two for the CRC
    // make 11.
    EXPECT_EQ(std::tie(header.header_length, header.crc), std::tuple(11u, 0x1234));
}

TEST(aac, ffmpeg_plays_frames_behind_our_adts_headers) {
    const temp_dir dir;
    make_clip(dir / "in.aac", {.seconds = 1, .sample_rate = 48000, .channels = 2});
    byte_vector rewritten;
    for (byte_vector& frame : read_adts(dir / "in.aac")) {
        jfmt_aac_adts_header header;
        ASSERT_EQ(jfmt_audio_aac_adts_header_decode(frame, header), 0);
        ASSERT_EQ(header.aac_frame_length, frame.size());
        // The new header goes over the frame's own first bytes, so the payload stays where it is.
        // The encoder adds the header size itself and therefore gets the payload length alone.
        jfmt_audio_aac_adts_header_encode(frame, 1, 0, header.profile, header.sample_rate, header.channel_configuration,
                                          frame.size() - header.header_length);
        byte_writer(rewritten).put(frame);
    }
    write_file(dir / "out.aac", text_of(rewritten));
    // framemd5 prints a hash for each decoded frame, so it is the sound that is compared and not
    // the headers.
    const auto sound = [&](const char* name) { return run("ffmpeg -v error -i " + dir / name + " -f framemd5 -"); };
    EXPECT_EQ(sound("out.aac"), sound("in.aac"));
}

TEST(format_blocks, have_their_fixed_layouts_and_refuse_what_cannot_be) {
    const video_h264_fmt video{25, 0x10000, 640, 360, hex("67 42"), hex("68")};
    byte_vector block = to_vector(*video.write());
    // Four little-endian numbers, then the length of the first parameter set and its bytes: 640 is
    // 80 02 and 360 is 68 01.
    EXPECT_EQ(to_vector(byte_span(block).first(22)),
              hex("19 00 00 00 00 00 01 00 80 02 00 00 68 01 00 00 02 00 00 00 67 42"));
    // Each set has 128 bytes of room whatever its length, so the second length is at 20 + 128 =
    // 148 and the block ends at 152 + 128 = 280. A block of 279 is therefore refused.
    EXPECT_EQ(to_vector(byte_span(block).subspan(148, 5)), hex("01 00 00 00 68"));
    EXPECT_EQ(video_h264_fmt::read(block), video);
    EXPECT_FALSE(video_h264_fmt::read(byte_span(block).first(279)));
    // Sets the low byte of the second length to one more than the room; read() must not trust it,
    // and write() keeps the same limit below.
    block[148] = 129;
    EXPECT_FALSE(video_h264_fmt::read(block));
    EXPECT_FALSE(video_h264_fmt{.sps = byte_vector(129)}.write());

    const audio_aac_fmt audio{16000, 32, hex("14 08")};
    block = to_vector(*audio.write());
    EXPECT_EQ(to_vector(byte_span(block).first(14)), hex("80 3e 00 00 20 00 00 00 02 00 00 00 14 08"));
    EXPECT_EQ(audio_aac_fmt::read(block), audio);
    // The config's length is at byte 8, and its room is 16 bytes.
    block[8] = 17;
    EXPECT_FALSE(audio_aac_fmt::read(block));

    block = hex("00 00 00 00 80 02 00 00 68 01 00 00");
    EXPECT_EQ(to_vector(video_yuv_fmt{640, 360}.write()), block);
    // A picture has one byte of luma per pixel and half as much chroma: 640 * 360 * 3 / 2.
    EXPECT_EQ(video_yuv_fmt::read(block)->picture_bytes(), 345600u);
    EXPECT_FALSE(video_yuv_fmt::read(byte_span(block).first(11)));
    EXPECT_EQ(audio_pcm_fmt::read(audio_pcm_fmt{8000}.write())->sample_rate, 8000u);
}

}  // namespace
}  // namespace jme::test

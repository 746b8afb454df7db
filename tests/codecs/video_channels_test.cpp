/*
 * Runs the H.264 and FLV video channels inside a codec_rig and holds their output against
 * ffmpeg's. In the decoder tests ffmpeg makes a file from a test pattern, the file's pictures go
 * through the channel, and the bytes must equal what ffmpeg decodes from the same file. The
 * encoder tests go the other way: raw pictures go in, and the output is measured by its PSNR after
 * ffmpeg decodes it, its bit rate, its key pictures, or the fields in its format block. The
 * encoder fixture keeps one rig at a time, and its clock runs on when a test opens another.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>

#include "codecs/codec_rig.h"
#include "fflv/fflv_init.h"
#include "fh264/fh264_init.h"
#include "fh264/h264_encoder.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using pictures = std::vector<byte_vector>;

std::string text(video_yuv_fmt size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string pattern(video_yuv_fmt size, int count) {
    return "-f lavfi -i testsrc2=r=15:s=" + text(size) + " -frames:v " + std::to_string(count) + " ";
}

/// The pictures that ffmpeg makes of an input, which must have the given size throughout.
pictures ffmpeg_pictures(const std::string& input, video_yuv_fmt size) {
    const temp_dir dir;
    // Passthrough keeps ffmpeg from repeating or dropping pictures to even out their times, which
    // would upset the comparison by index.
    ffmpeg(input + " -fps_mode passthrough -f rawvideo " + dir / "out.yuv");
    const std::string data = read_file(dir / "out.yuv");
    pictures all;
    // Raw video has no headers, so the pictures are told apart by their byte count alone; a wrong
    // size would cut the file in the wrong places.
    for (byte_reader in(bytes_of(data)); !in.empty();) all.push_back(to_vector(in.take(size.picture_bytes())));
    return all;
}

// The size is the one after padding, which is what the decoder's output format must state.
struct expected_picture {
    video_yuv_fmt size;
    byte_vector data;
};

/// Adds ffmpeg's pictures of a file, an odd last column and row repeated so that the sides are even.
void expect_pictures(std::vector<expected_picture>& all, const std::string& file, video_yuv_fmt size) {
    // Rounds up to even: 17 gives 18 / 2 * 2 = 18, and 18 gives 19 / 2 * 2 = 18 as well. For an
    // even size both borders below are 0 and the picture stays as it is.
    const video_yuv_fmt padded{(size.width + 1) / 2 * 2, (size.height + 1) / 2 * 2};
    const std::string pad = " -vf pad=" + std::to_string(padded.width) + ":" + std::to_string(padded.height) +
                            ",fillborders=mode=smear:right=" + std::to_string(padded.width - size.width) +
                            ":bottom=" + std::to_string(padded.height - size.height);
    for (byte_vector& data : ffmpeg_pictures("-i " + file + pad, padded)) all.push_back({padded, std::move(data)});
}

// Compares what has come out so far, in order, with the front of the expected list. The number
// held back covers pictures still inside the decoder and those that the test has yet to write.
void check_pictures(const codec_rig& rig, const std::vector<expected_picture>& expected, size_t held_back = 0) {
    // Must be fatal, since the loop indexes the expected list by output. It ends only this helper,
    // and the calling test goes on.
    ASSERT_EQ(rig.outputs.size() + held_back, expected.size());
    for (size_t i = 0; i < rig.outputs.size(); ++i) {
        const media_sample& picture = *rig.outputs[i];
        EXPECT_EQ(video_yuv_fmt::read(picture.type().format), expected[i].size) << i;
        EXPECT_TRUE(std::ranges::equal(picture.data(), expected[i].data)) << i;
        EXPECT_FALSE(picture.is_key());
    }
}

h264_stream make_h264(const std::string& file, video_yuv_fmt size, const std::string& options) {
    ffmpeg(pattern(size, 10) + "-c:v libx264 " + options + " " + file);
    return read_h264(file);
}

// Frames both sets as the samples are framed, with a four-byte big-endian length before the unit:
// one of 25 bytes starts with 00 00 00 19.
byte_vector parameter_sets(const h264_stream& stream) {
    byte_vector sample;
    for (const byte_span nal : {stream.sps, stream.pps}) {
        byte_writer(sample).be32(static_cast<uint32_t>(nal.size())).put(nal);
    }
    return sample;
}

TEST(h264_decode, gives_ffmpegs_pictures_across_size_changes_with_b_pictures_and_the_last_at_the_end) {
    const temp_dir dir;
    codec_rig rig(fh264_factory_entry, "h264_decode", "video/h264/nal");
    std::vector<expected_picture> expected;
    byte_vector last;
    // The second and third sizes are not multiples of the 16-pixel macroblock, so the decoder must
    // also crop: 642x362 is coded as 656x368.
    for (const video_yuv_fmt size : {video_yuv_fmt{160, 120}, {642, 362}, {18, 10}}) {
        const std::string file = dir / (text(size) + ".h264");
        h264_stream stream = make_h264(file, size, "-bf 3");
        expect_pictures(expected, file, size);
        rig.write(parameter_sets(stream));
        // The last picture is set aside because the final one of the whole test has to carry the
        // stream end flag. For the first two sizes it is written right away, before the next
        // parameter sets. So 29 of 30 pictures are in at the first check, and the 3 held back are
        // that unwritten one and 2 in the decoder.
        last = std::move(stream.pictures.back().data);
        stream.pictures.pop_back();
        for (const h264_picture& picture : stream.pictures) EXPECT_EQ(rig.write(picture.data), 0);
        if (size.width != 18) {
            EXPECT_EQ(rig.write(last), 0);
        }
    }
    // Until the stream ends the decoder holds the pictures that B pictures need, and then it gives them up.
    check_pictures(rig, expected, 3);
    const auto end = rig.make_sample(last);
    end->flags |= media_sample_stream_end;
    EXPECT_EQ(rig.write(*end), 0);
    check_pictures(rig, expected);
}

TEST(h264_decode, starts_from_its_format_block_and_goes_on_after_damaged_samples) {
    const temp_dir dir;
    const h264_stream stream = make_h264(dir / "in.h264", {160, 120}, "-bf 0 -pix_fmt yuvj420p");
    std::vector<expected_picture> expected;
    expect_pictures(expected, dir / "in.h264", {160, 120});

    codec_rig rig(fh264_factory_entry, "h264_decode", "video/h264/nal", "ostream_create_on_data=1");
    // With this parameter the output stream must not exist yet, so this has to be checked before
    // the format block and the pictures arrive.
    EXPECT_THAT(rig.codec->ostreams(), IsEmpty());
    rig.set_format(*video_h264_fmt{.sps = stream.sps, .pps = stream.pps}.write());
    // In turn: a length of 9 with only 2 bytes behind it, a length of zero, and a whole unit whose
    // header says IDR slice but which holds just one byte more. The write still returns 0, and the
    // count in the last check shows that none of them gives a picture.
    for (const char* damaged : {"00 00 00 09 65 88", "00 00 00 00", "00 00 00 02 65 00"}) {
        EXPECT_EQ(rig.write(hex(damaged)), 0);
    }
    for (const h264_picture& picture : stream.pictures) rig.write(picture.data);
    check_pictures(rig, expected);
}

TEST(h264_decode, a_broken_format_block_is_said_once_a_second_and_not_with_every_picture) {
    const temp_dir dir;
    const h264_stream stream = make_h264(dir / "in.h264", {160, 120}, "-bf 0");
    codec_rig rig(fh264_factory_entry, "h264_decode", "video/h264/nal", "ostream_create_on_data=1");
    // A sequence parameter set cut short, as a peer's avcC may be.
    rig.set_format(
        *video_h264_fmt{.sps = byte_vector(stream.sps.begin(), stream.sps.begin() + 4), .pps = stream.pps}.write());
    // Capturing starts after the format block is set, so only lines logged while the 50 pictures
    // are written count. Two are allowed because the loop may run across the end of a second.
    testing::internal::CaptureStdout();
    for (int round = 0; round < 5; ++round) {
        for (const h264_picture& picture : stream.pictures) rig.write(picture.data);
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(rig.outputs, IsEmpty());
    EXPECT_LE(std::ranges::count(logged, '\n'), 2) << logged;
}

TEST(h264_decode, refuses_pictures_that_are_not_8_bit_420_and_says_so_once) {
    const temp_dir dir;
    for (const char* pixels : {"yuv444p", "yuv422p", "yuv420p10le"}) {
        // The streams themselves are valid; only the chroma layout or the bit depth is outside
        // what the channel puts out. A new rig for each format means that one line is allowed per
        // channel.
        const h264_stream stream = make_h264(dir / "in.h264", {64, 48}, std::string("-bf 0 -pix_fmt ") + pixels);
        codec_rig rig(fh264_factory_entry, "h264_decode", "video/h264/nal");
        rig.set_format(*video_h264_fmt{.sps = stream.sps, .pps = stream.pps}.write());
        testing::internal::CaptureStdout();
        for (const h264_picture& picture : stream.pictures) rig.write(picture.data);
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_THAT(rig.outputs, IsEmpty()) << pixels;
        EXPECT_LE(std::ranges::count(logged, '\n'), 1) << logged;
    }
}

TEST(flv_decode, gives_ffmpegs_pictures_across_size_changes) {
    const temp_dir dir;
    codec_rig rig(fflv_factory_entry, "flv_decode", "video/flv1");
    // Bytes that are no picture give -1 here, where h264_decode returned 0 for damage. The same
    // channel must then decode all 18 real pictures, and this write must add none.
    EXPECT_EQ(rig.write(byte_vector(40, 0x55)), -1);
    std::vector<expected_picture> expected;
    for (const video_yuv_fmt size : {video_yuv_fmt{176, 144}, {322, 242}, {64, 48}}) {
        const std::string file = dir / (text(size) + ".flv");
        ffmpeg(pattern(size, 6) + "-c:v flv " + file);
        expect_pictures(expected, file, size);
        for (const byte_vector& packet : flv_packets(bytes_of(read_file(file)))) EXPECT_EQ(rig.write(packet), 0);
    }
    check_pictures(rig, expected);
}

// The pictures are 160x96, or 23040 bytes in 4:2:0. Tests call open() first, since the other
// helpers use the rig without checking that there is one.
class h264_encode : public testing::Test {
protected:
    static constexpr video_yuv_fmt size{160, 96};

    // Replaces the previous rig and with it the outputs gathered so far, so a reference from an
    // earlier call no longer holds.
    codec_rig& open(const std::string& params = {}) {
        rig.emplace(fh264_factory_entry, "h264_encode", "video/yuv/420p", "width=160\nheight=96\n" + params);
        rig->set_format(size.write());
        return *rig;
    }

    /// Returns the kbit/s of what came out. Noise takes whatever rate it is given. Pictures without a step in their
    /// times last 1/15 s each, the channel's own rate.
    double write_noise(int count, uint32_t step_ms = 0) {
        // Only bytes added from here on count, so a first call can let the rate settle and a
        // second can measure it.
        const size_t before = rig->joined().size();
        for (int i = 0; i < count; ++i) {
            byte_vector picture = random_bytes(size.picture_bytes(), i);
            // Squeezes the noise into 96 to 159, since 255 / 4 is 63.
            for (uint8_t& value : picture) value = 96 + value / 4;
            rig->write(picture, time_stamp_ += step_ms);
        }
        // 45 pictures without a step count as 3 s, and 30 pictures with a step of 67 ms as 2.01 s.
        const double seconds = step_ms == 0 ? count / 15.0 : count * step_ms / 1000.0;
        return static_cast<double>(rig->joined().size() - before) * 8 / 1000 / seconds;
    }

    void write_still(int count) {
        for (int i = 0; i < count; ++i) rig->write(byte_vector(size.picture_bytes(), 80));
    }

    /// By the sequence numbers of their inputs.
    std::vector<uint32_t> key_pictures() const {
        std::vector<uint32_t> keys;
        for (const auto& sample : rig->outputs) {
            // The key flag and the presence of an IDR unit must agree in both directions, checked
            // here for every test that asks for the key pictures.
            EXPECT_EQ(sample->is_key(), !h264_nal_units(sample->data()).find(h264_nal_idr).empty());
            if (sample->is_key()) keys.push_back(sample->sequence);
        }
        return keys;
    }

    /// The worst PSNR between `originals` and what ffmpeg decodes from the output.
    double worst_psnr(const pictures& originals) const {
        // The channel puts lengths before its units, while ffmpeg reads a bare .h264 file by start
        // codes, so the units are framed anew.
        byte_vector annex_b;
        const byte_vector coded = rig->joined();
        for (const byte_span nal : h264_nal_units(coded)) byte_writer(annex_b).put(h264_start_code).put(nal);
        write_file(dir / "out.h264", text_of(annex_b));
        const pictures decoded = ffmpeg_pictures("-xerror -i " + dir / "out.h264", size);
        // Zero fails the callers' lower bounds, so a lost or surplus picture shows up as a bad
        // PSNR.
        if (decoded.size() != originals.size()) return 0;

        double worst = 0;
        for (size_t i = 0; i < decoded.size(); ++i) {
            double error = 0;
            for (size_t j = 0; j < decoded[i].size(); ++j) error += std::pow(decoded[i][j] - originals[i][j], 2);
            worst = std::max(worst, error / static_cast<double>(decoded[i].size()));
        }
        // The error is averaged over luma and chroma together. A mean squared error of 65 gives 10
        // * log10(65025 / 65), about 30 dB; pictures without error give infinity, which passes
        // too.
        return 10 * std::log10(255 * 255 / worst);
    }

    temp_dir dir;
    std::optional<codec_rig> rig;
    uint32_t time_stamp_ = UINT32_MAX - 1000;  ///< so that the times wrap
};

TEST_F(h264_encode, makes_a_stream_that_ffmpeg_decodes_and_that_its_format_block_describes) {
    const pictures originals = ffmpeg_pictures(pattern(size, 15), size);
    for (const char* params : {"", "sliced.thread=1\npreset=ultrafast\nostream_create_on_data=1"}) {
        open(params);
        for (const byte_vector& picture : originals) ASSERT_EQ(rig->write(picture), 0);
        ASSERT_GT(worst_psnr(originals), 30) << params;

        const h264_nal_units first(rig->outputs[0]->data());
        // Neither set of parameters names a rate, so the block must state the channel's defaults
        // of 15 pictures and 300000 bits a second, with the parameter sets found in the first
        // output.
        const video_h264_fmt expected{
            15, 300000, 160, 96, to_vector(first.find(h264_nal_sps)), to_vector(first.find(h264_nal_pps))};
        EXPECT_TRUE(expected.has_parameter_sets());
        EXPECT_EQ(video_h264_fmt::read(rig->outputs[0]->type().format), expected);
    }
}

TEST_F(h264_encode, scales_pictures_of_another_size_and_drops_those_it_cannot_read) {
    open();
    // One byte too few is refused, and so is the right number of bytes once the format is gone.
    // Neither may leave an output, as the PSNR check below counts exactly two pictures.
    EXPECT_EQ(rig->write(byte_vector(size.picture_bytes() - 1)), -2);
    rig->set_format({});
    EXPECT_EQ(rig->write(byte_vector(size.picture_bytes())), -2);

    // One is scaled up and one down, and 320x240 has other proportions than 160x96. The bars must
    // fill the whole picture to match those that ffmpeg draws at the target size.
    for (const video_yuv_fmt other : {video_yuv_fmt{80, 48}, {320, 240}}) {
        rig->set_format(other.write());
        EXPECT_EQ(rig->write(ffmpeg_pictures("-f lavfi -i pal75bars=s=" + text(other) + " -frames:v 1 -pix_fmt yuv420p",
                                             other)[0]),
                  0);
    }
    const pictures bars =
        ffmpeg_pictures("-f lavfi -i pal75bars=s=" + text(size) + " -frames:v 2 -pix_fmt yuv420p", size);
    EXPECT_GT(worst_psnr(bars), 20);
}

TEST_F(h264_encode, gives_one_key_picture_for_idr_and_one_every_ten_seconds) {
    // Any tune but the default holds pictures back, and each must still come out with its own input's fields.
    for (const char* params : {"fps=5", "fps=5\ntune=film"}) {
        open(params);
        write_still(7);
        send_ctrl(*rig->codec, "idr");
        send_ctrl(*rig->codec, "idr");
        write_still(80);
        // Inputs are numbered from 1. Two requests after picture 7 make only picture 8 a key
        // picture, and the ten seconds start again there: 50 pictures at 5 a second lead to 58,
        // not 51. The next would be 108, past the last input, 87.
        EXPECT_THAT(key_pictures(), ElementsAre(1, 8, 58)) << params;
    }
}

TEST_F(h264_encode, spaces_key_pictures_by_time_however_fast_the_pictures_come) {
    // A camera that states 30 pictures a second and gives 15, as many do in low light, and one that gives them all.
    for (const uint32_t step_ms : {67U, 33U}) {
        open("fps=30");
        // 373 pictures at 67 ms or 757 at 33 ms. Counting 300 pictures as ten seconds would put
        // the key pictures 20.1 s apart at the slower pace.
        for (int i = 0; i < 25'000 / static_cast<int>(step_ms); ++i) {
            rig->write(byte_vector(size.picture_bytes(), 80), time_stamp_ += step_ms);
        }
        std::vector<uint32_t> times;
        for (const auto& sample : rig->outputs) {
            if (sample->is_key()) times.push_back(sample->time_stamp);
        }
        ASSERT_GE(times.size(), 3U) << step_ms;
        for (size_t i = 1; i < times.size(); ++i) {
            // Unsigned subtraction gives the right distance even across the wrap, which falls in
            // the first second of the first round.
            EXPECT_LE(times[i] - times[i - 1], 10'000U) << step_ms << " at " << i;
            EXPECT_GE(times[i] - times[i - 1], 9'000U) << step_ms << " at " << i;
        }
    }
}

TEST(h264_level, holds_the_size_the_rate_and_the_most_bits_that_the_stream_may_carry) {
    const struct {
        int32_t width, height, fps, kbps;
        bool high;
        int level;
    } cases[] = {
        {320, 240, 10, 300, true, 12},    {320, 240, 10, 1024, true, 20},   {320, 240, 10, 480, true, 12},
        {320, 240, 10, 481, true, 13},    {320, 240, 10, 481, false, 13},   {640, 360, 10, 8000, true, 30},
        {640, 360, 15, 2048, true, 22},   {640, 360, 30, 2048, true, 30},   {1280, 720, 30, 1500, true, 31},
        {1280, 720, 60, 4000, true, 32},  {1920, 1080, 30, 4000, true, 40}, {1920, 1080, 30, 30000, true, 41},
        {4096, 2304, 60, 1000, true, 52}, {8192, 8192, 60, 1000, true, 52}, {16, 16, 1, 64, false, 10},
    };
    // The pair 480 and 481 kbit/s sits on either side of a limit: level 1.2 allows 384, and high
    // profile 1.25 times that. The 8192x8192 case is beyond every level and gets the highest, 52.
    for (const auto& [width, height, fps, kbps, high, level] : cases) {
        EXPECT_EQ(h264_level_for(width, height, fps, kbps, 1, high), level)
            << width << "x" << height << "@" << fps << " " << kbps;
    }
    // Pictures kept for reference count too.
    EXPECT_EQ(h264_level_for(1280, 720, 30, 1500, 1, true), 31);
    // A 1280x720 picture has 3600 macroblocks, so six take 21600, more than the 18000 that level
    // 3.1 can keep.
    EXPECT_EQ(h264_level_for(1280, 720, 30, 1500, 6, true), 40);
}

TEST_F(h264_encode, states_the_level_of_its_most_bits_and_keeps_below_them) {
    // The level is the fourth byte of the set, after the unit header, the profile and the
    // constraint flags.
    const auto level = [&] { return h264_nal_units(rig->outputs[0]->data()).find(h264_nal_sps)[3]; };
    open("fps=10\nmax_kbps=8000");
    write_noise(1, 100);
    EXPECT_EQ(level(), 30);  // for its bits alone
    open("fps=10\nkbps=300\nmax_kbps=400");
    write_noise(1, 100);
    EXPECT_EQ(level(), 12);
    // The request for 2000 must be held to the maximum of 400, because the level already sent was
    // chosen for that. The first 15 pictures only let the rate settle.
    send_ctrl(*rig->codec, "mbw", "kbps=2000");
    write_noise(15, 67);
    EXPECT_NEAR(write_noise(30, 67), 400, 120);
}

TEST_F(h264_encode, answers_a_crowd_of_idr_requests_once_a_second) {
    open("fps=25");
    write_still(2);
    for (int joined = 0; joined < 31; ++joined) {
        send_ctrl(*rig->codec, "idr");
        write_still(1);
    }
    // A request comes before each of pictures 3 to 33, but a second is 25 pictures here, so the
    // first is answered at 1 + 25 = 26 and the next could only be at 51.
    EXPECT_THAT(key_pictures(), ElementsAre(1, 26));
}

TEST_F(h264_encode, follows_mbw_up_and_down_and_leaves_its_format_block) {
    for (const char* params : {"", "tune=film"}) {
        open(params);
        // The comma drops the first result: 3 s to settle, then 2 s that are measured.
        const auto settled_rate = [&] { return write_noise(45), write_noise(30); };
        EXPECT_NEAR(settled_rate(), 300, 90) << params;
        send_ctrl(*rig->codec, "mbw", "kbps=800");
        EXPECT_NEAR(settled_rate(), 800, 240) << params;
        // A peer chooses the number.
        for (const char* extreme : {"kbps=2147483647", "kbps=1"}) {
            send_ctrl(*rig->codec, "mbw", extreme);
            write_still(2);
        }
        // The zero must be ignored and leave 150 in force.
        send_ctrl(*rig->codec, "mbw", "kbps=150");
        send_ctrl(*rig->codec, "mbw", "kbps=0");
        EXPECT_NEAR(settled_rate(), 150, 45) << params;
        // The block keeps the rate that the channel was opened with, whatever was requested since.
        EXPECT_EQ(video_h264_fmt::read(rig->outputs.back()->type().format)->bit_rate, 300000U);
    }
}

TEST_F(h264_encode, shares_its_rate_out_over_the_time_that_its_pictures_last) {
    // A camera asked for 30 pictures a second may give 15 in low light; each then has twice the bits.
    for (const uint32_t step_ms : {33U, 67U}) {
        open("fps=30");
        write_noise(45, step_ms);
        // At 300 kbit/s a picture gets about 9.9 kbit when it lasts 33 ms and 20.1 kbit when it
        // lasts 67 ms.
        EXPECT_NEAR(write_noise(60, step_ms), 300, 60) << step_ms;
    }
}

TEST_F(h264_encode, is_not_created_with_unusable_settings) {
    for (const char* params : {"preset=quick", "tune=loud", "width=161", "height=0", "kbps=0", "fps=-1"}) {
        EXPECT_FALSE(codec_rig(fh264_factory_entry, "h264_encode", "video/yuv/420p", params).codec) << params;
    }
}

TEST_F(h264_encode, carries_the_fields_of_a_picture_through_both_channels_and_both_dump_the_same_stream) {
    // The environment is set before either channel is created, and lasts until the test ends.
    const scoped_environment folder("h264_log", dir.path() + "/");
    const scoped_environment modules(
        "h264_log_module", "media.channels.fh264.h264_encode_channel,media.channels.fh264.h264_decode_channel");
    const auto picture = open().make_sample(byte_vector(size.picture_bytes(), 80));
    picture->flags |= media_sample_producer_flag;
    picture->producer_bytes = {1, 2, 3};
    picture->time_stamp = 4;
    picture->sequence = 5;
    picture->wall_clock = 6;
    rig->write(*picture);
    ASSERT_EQ(rig->outputs.size(), 1U);

    codec_rig decoder(fh264_factory_entry, "h264_decode", "video/h264/nal");
    // Destroys the channel from within its own output event, so the decoder must cope with being
    // gone when the handler returns.
    decoder.after_output = [&](const ctx_event& event) { media_channel_destroy(*decoder.codec, &event); };
    const auto coded = decoder.make_sample(rig->outputs[0]->data());
    // A new sample has fields of its own; this takes over those that the encoder passed on, so
    // that the comparison spans both channels.
    coded->inherit(*rig->outputs[0]);
    decoder.write(*coded);
    ASSERT_EQ(decoder.outputs.size(), 1U);
    const auto fields = [](const media_sample& s) {
        return std::tuple(s.flags, s.producer_bytes, s.time_stamp, s.sequence, s.wall_clock);
    };
    EXPECT_EQ(fields(*decoder.outputs[0]), fields(*picture));

    std::vector<std::vector<std::string>> dumps;
    // The order of directory entries is unspecified, which does no harm as the two dumps are only
    // compared with each other.
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
        dumps.push_back(picture_hashes(file.path()));
    }
    ASSERT_EQ(dumps.size(), 2U);
    EXPECT_EQ(dumps[0].size(), 1U);
    EXPECT_EQ(dumps[0], dumps[1]);
}

}  // namespace
}  // namespace jme::test

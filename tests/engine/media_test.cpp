// From `mec_write` to the pack callback.
#include <gmock/gmock.h>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia_format/audio_aac.h"

namespace jme::test {
namespace {

using testing::ElementsAre;

/// A camera shown on a canvas of its own size, with a clock that lets every picture through the gates.
class preview : public testing::Test {
protected:
    // cam holds the members of the cam object without its braces. Sets id, so it has to run before
    // show() or any control call on the channel.
    void open(std::string_view cam) {
        id = engine.create(format("{url: 'data://', type: 'video', cam: {%.*s}}", JME_SV(cam)), raw_destination);
    }

    // Works on its own copy of the pack and puts in the channel's id, so a caller can build the
    // pack with id 0.
    int show(mec_pack pack) {
        clock.advance_ms(1000);
        pack.chl_id = id;
        return mec_write(*engine, pack);
    }

    /// Y, U and V of a pixel of the canvas.
    std::array<int, 3> pixel(int x, int y) const {
        // Throws when no canvas has come out yet, which fails the test instead of reading nothing.
        const recorded_pack canvas = engine.canvas().value();
        const int width = canvas.format.width;
        const int area = width * canvas.format.height;
        // The three planes lie one after another, with U and V at half the width and height. For
        // pixel (5, 5) of a 64x48 canvas the area is 3072: Y is at 5 * 64 + 5 = 325, the chroma
        // offset is 2 * 32 + 2 = 66, so U is at 3138 and V at 3840 + 66 = 3906.
        const int chroma = y / 2 * (width / 2) + x / 2;
        return {canvas.data.at(y * width + x), canvas.data.at(area + chroma), canvas.data.at(area * 5 / 4 + chroma)};
    }

    // Declared before the engine, so the clock is in place when the engine starts and is still
    // there while it ends.
    test_clock clock;
    test_engine engine;
    int32_t id = 0;
};

// Describes data as a single plane, given as stride, size in bytes and number of rows. A negative
// stride marks rows stored bottom-up. For more planes, the tests overwrite plane_count and planes
// afterwards. The pack only refers to data and sub, so both have to live until it is written.
mec_pack packed_pack(std::string_view sub, byte_span data, int width, int height, int stride) {
    return {.format = {.major = "video",
                       .sub = sub,
                       .width = width,
                       .height = height,
                       .plane_count = 1,
                       .planes = {{{stride, static_cast<int32_t>(data.size()), height}}}},
            .data = data};
}

// Picture and canvas have the same size and type, so the bytes must come out untouched, without
// any trace of zooming or conversion.
TEST_F(preview, a_picture_comes_out_in_the_canvas) {
    open("width: 64, height: 48");
    const byte_vector picture = moving_picture(64, 48, 5);
    ASSERT_EQ(show(picture_pack(0, picture, 64, 48)), 0);

    const recorded_pack canvas = engine.canvas().value();
    EXPECT_EQ(canvas.data, picture);
    EXPECT_EQ(canvas.sub, "yuv/420p");
    EXPECT_EQ(canvas.format.planes, picture_pack(0, picture, 64, 48).format.planes);
    EXPECT_EQ(engine.ctrl(id, "pic.query").data("chl/height"), "48");
    EXPECT_EQ(engine.ctrl(0, "pic.query").data("counts"), "1");

    // Exactly two events, in this order. Their text is compared character by character, so the
    // order of the members and even the blanks are part of what a page gets.
    ASSERT_EQ(engine.events().size(), 2u);
    EXPECT_EQ(engine.events()[0].json,
              R"({type:"link",status:0,code:"linked",chl:{id:1024, type:"",url:""},data:{)"
              R"(src:{type:{},"class":"istream",channel_class:"vid_capture"},)"
              R"(target:{type:{major:"video",sub:"yuv/420p"},"class":"ostream",channel_class:"vid_capture"}}})");
    EXPECT_EQ(engine.events()[1].json, R"({type:"link",status:0,code:"active",chl:{id:1024, type:"",url:""},)"
                                       R"(data:{type:{major:"video",sub:"yuv/420p"}}})");
}

TEST_F(preview, padded_rows_are_packed) {
    open("width: 64, height: 48");
    const byte_vector wide = moving_picture(80, 48, 0);
    mec_pack pack = picture_pack(0, wide, 80, 48);
    // Only the width shrinks; the stride stays at 80, so each row of Y ends in 16 bytes that must
    // be skipped. The test relies on moving_picture giving a pixel the same value whatever the
    // width.
    pack.format.width = 64;
    ASSERT_EQ(show(pack), 0);
    EXPECT_EQ(engine.canvas()->data, moving_picture(64, 48, 0));
}

// The 128x128 picture fits into 64x32 at a quarter of its size: 32x32 in the middle, with bars 16
// pixels wide on both sides. So x = 32 lies in the picture and x = 4 in a bar. The tolerance of 3
// leaves room for the conversion from RGB.
TEST_F(preview, a_bottom_up_rgb_picture_is_zoomed_upright_between_black_bars) {
    open("width: 64, height: 32, position: 'fit'");
    byte_vector bgr(128 * 128 * 3, 0x40);
    std::fill(bgr.begin() + 128 * 64 * 3, bgr.end(), 0xc0);  // stored last, so the top
    ASSERT_EQ(show(packed_pack("BGR/24", bgr, 128, 128, -128 * 3)), 0);
    EXPECT_NEAR(pixel(32, 4)[0], 0xc0, 3);
    EXPECT_NEAR(pixel(32, 28)[0], 0x40, 3);
    EXPECT_THAT(pixel(4, 16), ElementsAre(0, 128, 128));

    // Another type and shape: nothing of the first may stay in the new bars.
    byte_vector yuyv;
    // Four bytes make two pixels, so 1024 groups fill 128x16. At half its size the picture covers
    // 64x8, rows 12 to 19: the point (4, 16), black before, now lies in the picture, and (32, 4)
    // in the upper bar.
    for (int i = 0; i < 128 * 16 / 2; ++i) yuyv.insert(yuyv.end(), {99, 60, 99, 200});
    ASSERT_EQ(show(packed_pack("yuv/yuyv", yuyv, 128, 16, 128 * 2)), 0);
    EXPECT_THAT(pixel(4, 16), ElementsAre(99, 60, 200));
    EXPECT_THAT(pixel(32, 4), ElementsAre(0, 128, 128));
}

// Turned by 90 degrees, 64x32 becomes 32x64, which has the shape of the 16x32 canvas, so nothing
// is cut off and every pixel stands for four.
TEST_F(preview, a_semi_planar_picture_is_turned_and_zoomed) {
    open("width: 16, height: 32, position: 'fill'");
    byte_vector picture(64 * 32 * 3 / 2, 128);
    for (int i = 0; i < 64 * 32; ++i) picture[i] = i % 64 < 32 ? 200 : 50;
    mec_pack pack = packed_pack("yuv/420sp", picture, 64, 32, 64);
    pack.format.rotation = 90;
    pack.format.plane_count = 2;
    // The second plane holds pairs of chroma bytes: 32 pairs make a row of 64 bytes, and there are
    // 16 rows for the 32 of Y.
    pack.format.planes = {{{64, 64 * 32, 32}, {64, 64 * 16, 16}}};
    ASSERT_EQ(show(pack), 0);
    EXPECT_EQ(pixel(8, 4)[0], 200);  // the left half, turned clockwise
    EXPECT_EQ(pixel(8, 28)[0], 50);
}

TEST_F(preview, every_layout_that_a_camera_may_offer_comes_out_as_its_colour) {
    // Y 99, U 60, V 200 everywhere, at the channel's size and zoomed from twice its size.
    const struct {
        const char* type;
        byte_vector two_pixels;  ///< of a packed picture; empty for a planar one
        int planes;
    } layouts[] = {
        {"yuv/yuyv", {99, 60, 99, 200}, 1},
        {"yuv/yvyu", {99, 200, 99, 60}, 1},
        {"yuv/uyvy", {60, 99, 200, 99}, 1},
        {"yuv/vyuy", {200, 99, 60, 99}, 1},
        {"yuv/yv12", {}, 3},
        {"yuv/420sp", {}, 2},
        {"yuv/422sp", {}, 2},
    };
    open("width: 32, height: 16, position: 'fill'");
    for (const auto& layout : layouts) {
        // Scale 1 needs no zoom and scale 2 is halved, so both ways to the canvas are tried with
        // each layout.
        for (const int scale : {1, 2}) {
            const int width = 32 * scale, height = 16 * scale, area = width * height;
            byte_vector picture;
            mec_pack pack;
            if (layout.planes == 1) {
                for (int i = 0; i < area / 2; ++i)
                    picture.insert(picture.end(), layout.two_pixels.begin(), layout.two_pixels.end());
                pack = packed_pack(layout.type, picture, width, height, width * 2);
            } else if (layout.planes == 3) {
                picture = byte_vector(area, 99);
                // resize fills only the bytes it adds. At scale 1 the area is 512: 99 up to 512,
                // then 200 up to 640 and 60 up to 768. V comes before U in this layout, so a
                // mix-up would swap the two values in the result.
                picture.resize(area * 5 / 4, 200);
                picture.resize(area * 3 / 2, 60);
                pack = packed_pack(layout.type, picture, width, height, width);
                pack.format.plane_count = 3;
                pack.format.planes = {
                    {{width, area, height}, {width / 2, area / 4, height / 2}, {width / 2, area / 4, height / 2}}};
            } else {
                // 422sp has a chroma row for every row of Y, 420sp one for every two. At scale 1
                // that makes 16 or 8 rows of 32 bytes, with V first in each pair.
                const int rows = std::string_view(layout.type) == "yuv/422sp" ? height : height / 2;
                picture = byte_vector(area, 99);
                for (int i = 0; i < width / 2 * rows; ++i) picture.insert(picture.end(), {200, 60});
                pack = packed_pack(layout.type, picture, width, height, width);
                pack.format.plane_count = 2;
                pack.format.planes = {{{width, area, height}, {width, width * rows, rows}}};
            }
            ASSERT_EQ(show(pack), 0) << layout.type << " x" << scale;
            EXPECT_THAT(pixel(5, 5), ElementsAre(99, 60, 200)) << layout.type << " x" << scale;
        }
    }
}

TEST_F(preview, a_pack_that_is_wrong_gets_its_code_and_shows_nothing) {
    open("width: 64, height: 48");
    // A channel with a destination but no source: the id is known, yet there is nothing to write
    // to.
    const int32_t sink = engine.create("", raw_destination);
    const byte_vector picture = flat_picture(64, 48, 1);
    const struct {
        const char* what;
        // Changes one good pack in one respect, so that the code can be traced to that change.
        std::function<void(mec_pack&)> spoil;
        int error;
    } cases[] = {
        {"no id", [](mec_pack& p) { p.chl_id = 0; }, -1},
        {"no sub", [](mec_pack& p) { p.format.sub = {}; }, -1},
        {"unknown id", [](mec_pack& p) { p.chl_id = 5; }, -3},
        {"no source", [&](mec_pack& p) { p.chl_id = sink; }, -3},
        {"other major", [](mec_pack& p) { p.format.major = "data"; }, -10},
        {"other type", [](mec_pack& p) { p.format.sub = "bgr/32"; }, -10},
        {"planar turned", [](mec_pack& p) { p.format.rotation = 90; }, -11},
        {"no width", [](mec_pack& p) { p.format.width = 0; }, -13},
        {"short data", [](mec_pack& p) { p.data = p.data.first(p.data.size() - 1); }, -13},
        {"higher than its planes", [](mec_pack& p) { p.format.height = 50; }, -13},
        {"a plane missing", [](mec_pack& p) { p.format.plane_count = 2; }, -13},
        {"rows overlap", [](mec_pack& p) { p.format.planes[0].stride = 63; }, -13},
        {"huge stride", [](mec_pack& p) { p.format.planes[1].stride = INT32_MIN; }, -13},
        {"too many rows bottom-up",
         [](mec_pack& p) {
             // 32 bytes by 24 rows are 768 bytes, but 25 rows would need 800. With a negative
             // stride the surplus row must be noticed as well. The INT32_MIN case above is special
             // because its positive counterpart does not fit into int32_t.
             p.format.planes[2] = {-32, 32 * 24, 25};
         },
         -13},
        {"coded", [](mec_pack& p) { p.format.sub = "h264"; }, -13},
        {"sound", [](mec_pack& p) { p.format = {.major = "audio", .sub = "pcm"}; }, -14},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh, valid pack; what the case before it changed is gone.
        mec_pack pack = picture_pack(id, picture, 64, 48);
        c.spoil(pack);
        // Without this step a picture could be held back by the rate limit, and the missing canvas
        // at the end would prove nothing.
        clock.advance_ms(1000);
        EXPECT_EQ(mec_write(*engine, pack), c.error) << c.what;
    }
    EXPECT_EQ(engine.canvas_count(), 0u);
}

TEST_F(preview, the_camera_is_held_to_its_rate) {
    open("width: 16, height: 16, fps: 10");
    const byte_vector picture = flat_picture(16, 16, 1);
    // 21 pictures from 0 to 1000 ms, 20 a second for a camera set to 10. Each write returns 0, so
    // a picture that is held back is no error, and video_frames counts all 21 although only 13
    // reach the canvas.
    for (int frame = 0; frame <= 20; ++frame, clock.advance_ms(50)) {
        ASSERT_EQ(mec_write(*engine, picture_pack(id, picture, 16, 16)), 0);
    }
    EXPECT_EQ(engine.canvas_count(), 13u);
    EXPECT_EQ(engine.query(id, "video_frames"), 21);
}

TEST_F(preview, a_resize_to_the_same_area_still_changes_the_format) {
    open("width: 64, height: 48");
    const byte_vector picture = flat_picture(64, 48, 1);
    show(picture_pack(0, picture, 64, 48));
    const int32_t version = engine.canvas()->format.version;

    // 64x48 and 48x64 both have 3072 pixels, so the buffer keeps its size. A comparison of sizes
    // alone would miss the change; the new stride and the higher version show that it was noticed.
    EXPECT_EQ(engine.ctrl(0, "canvas.resize", "{width: 48, height: 64}").code, "succeed");
    show(picture_pack(0, picture, 64, 48));
    const mec_format turned = engine.canvas()->format;
    EXPECT_EQ(std::tuple(turned.width, turned.height, turned.planes[0].stride), std::tuple(48, 64, 48));
    EXPECT_GT(turned.version, version);

    // A width of 10 is raised to 16, and the height that is left out stays at 64.
    engine.ctrl(0, "canvas.resize", "{width: 10}");
    const page_event answer = engine.ctrl(0, "pic.query");
    EXPECT_EQ(answer.data("canvas/width") + 'x' + answer.data("canvas/height"), "16x64");
}

TEST(canvas, stays_as_it_is_while_its_callback_resizes_and_redraws_it) {
    test_clock clock;
    const byte_vector first = flat_picture(320, 180, 10);
    const byte_vector second = flat_picture(320, 180, 200);
    int calls = 0;
    test_engine engine({.on_pack = [&](mec& self, const mec_pack& pack) {
        // The write below leads to a second callback, which must not write again, or the test
        // would never end.
        if (++calls > 1) return;
        // Lets the second picture through the rate limit, which it would otherwise meet right
        // after the first.
        clock.advance_ms(1000);
        EXPECT_EQ(mec_write(self, picture_pack(1024, second, 320, 180)), 0);
        EXPECT_EQ(mec_ctrl(self, 0, "canvas.resize", "{width: 640, height: 360}").code, "succeed");
        // The canvas has been redrawn and resized by now, yet the pack in hand must still show the
        // first picture.
        EXPECT_EQ(to_vector(pack.data), first);
    }});
    ASSERT_EQ(mec_write(*engine, picture_pack(engine.create(raw_source, raw_destination), first, 320, 180)), 0);
    // Read without waiting: both callbacks have to be over when the outer write returns.
    EXPECT_EQ(calls, 2);
}

// Drops the borders between packs, so a comparison does not depend on how the speaker divides the
// sound.
byte_vector joined(const std::vector<recorded_pack>& packs) {
    byte_vector all;
    for (const recorded_pack& pack : packs) all.insert(all.end(), pack.data.begin(), pack.data.end());
    return all;
}

TEST(speaker, plays_pcm_unless_the_channel_is_muted) {
    test_engine engine;
    const int32_t id = engine.create(raw_source, raw_destination, "speaker: {mute: 1}");
    const struct {
        const char *method, *params;
        // Whether the block written after this step is to be heard. The channel starts muted;
        // speaker.mute without a value lifts that. A volume of 0.005 silences it and 0.01 does
        // not, and a volume without a value silences it too. The final mute of 0 brings the sound
        // back without a new volume.
        bool audible;
    } steps[] = {
        {"query", "", false},
        {"speaker.mute", "{}", true},
        {"speaker.volume", "{value: 0.005}", false},
        {"speaker.volume", "{value: 0.01}", true},
        {"speaker.volume", "{}", false},
        {"speaker.mute", "{value: 2}", false},
        {"speaker.mute", "{value: 0}", true},
    };
    byte_vector expected;
    uint32_t time = 0;
    for (const auto& step : steps) {
        engine.ctrl(id, step.method, step.params);
        // 2048 bytes are 1024 samples of 16 bits, which last 64 ms at 16000 Hz. The block of the
        // first step is silent, so the first one heard carries the time 128.
        time += 64;
        // The time is the seed, so each block differs and a lost or misplaced one shows up in the
        // comparison.
        const byte_vector block = random_bytes(2048, time);
        ASSERT_EQ(mec_write(*engine, pcm_pack(id, block, time)), 0);
        if (step.audible) expected.insert(expected.end(), block.begin(), block.end());
    }
    const std::vector<recorded_pack> played = engine.wait_for_packs(0, "audio", 3);
    EXPECT_EQ(joined(played), expected);
    EXPECT_EQ(std::tuple(played[0].sub, played[0].format.sample_rate, played[0].time_stamp),
              std::tuple("pcm", 16000, 128u));
    // The engine's audio play thread drains the mixer: the writer never plays its own sound.
    for (const recorded_pack& pack : played) {
        EXPECT_EQ(pack.thread, played[0].thread);
        EXPECT_NE(pack.thread, std::this_thread::get_id());
    }
}

TEST(speaker, none_and_canvas_none_take_every_frame_without_a_word) {
    test_engine engine({.host = "{speaker: {type: 'none'}, canvas: {type: 'none'}}"});
    const int32_t sound = engine.create(raw_source, raw_destination);
    const int32_t camera =
        engine.create("{url: 'data://', type: 'video', cam: {width: 64, height: 48}}", raw_destination);
    const byte_vector block = random_bytes(2048, 1);
    const byte_vector picture = moving_picture(64, 48, 5);
    // Starts after the channels have been created, so that only what the frames cause is captured.
    testing::internal::CaptureStdout();
    for (uint32_t frame = 0; frame < 50; ++frame) {
        mec_write(*engine, pcm_pack(sound, block, 64 * frame));
        mec_write(*engine, picture_pack(camera, picture, 64, 48));
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(logged, "") << "a configuration is no failure";
}

TEST(speaker, keeps_the_pitch_of_another_sample_rate) {
    test_engine engine;
    const int32_t id = engine.create(raw_source, raw_destination);
    // One second of a 1000 Hz tone at 44100 Hz, which the speaker has to bring to its own 16000
    // Hz.
    const byte_vector second = tone(44100, 0, 44100, 1000);
    ASSERT_EQ(mec_write(*engine, pcm_pack(id, second, 0, 44100)), 0);

    const byte_vector sound = joined(engine.wait_for_packs(0, "audio", 15));
    // Skips the first 1000 samples and takes the next 8000, half a second at 16000 Hz.
    byte_reader in(byte_span(sound).subspan(2000, 2 * 8000));
    int rises = 0;
    for (int16_t before = 0; !in.empty();) {
        const auto sample = static_cast<int16_t>(in.le16());
        // Counts the steps from negative to non-negative, one for each period: 500 in half a
        // second at 1000 Hz. Played without conversion, the tone would sink to about 363 Hz and
        // give some 181. Starting from 0 keeps the first sample from being counted.
        rises += before < 0 && sample >= 0;
        before = sample;
    }
    EXPECT_NEAR(rises, 500, 1);
}

TEST(coded, frames_pass_unchanged) {
    test_engine engine;
    const coded_clip clip({.seconds = 1, .channels = 2});
    const int32_t id = engine.create(coded_source, coded_destination);
    feed(*engine, id, clip);

    const std::vector<recorded_pack> video = engine.packs(id, "video");
    ASSERT_EQ(video.size(), clip.video.pictures.size());
    for (size_t i = 0; i < video.size(); ++i) {
        const mec_pack sent = clip.video_pack(id, i);
        EXPECT_EQ(video[i].data, to_vector(sent.data));
        EXPECT_EQ(std::tuple(video[i].key, video[i].time_stamp, video[i].counter, video[i].format.width),
                  std::tuple(sent.flags[0] == 1, sent.time_stamp, sent.counter, 320));
    }
    const recorded_pack sound = engine.packs(id, "audio").at(0);
    EXPECT_EQ(sound.config, hex("14 10"));
    EXPECT_EQ(std::tuple(sound.format.sample_rate, sound.format.sample_bits, sound.format.channels),
              std::tuple(16000, 16, 2));

    const temp_dir scratch;
    engine.save_h264(id, scratch / "got.h264");
    engine.save_aac(id, scratch / "got.aac");
    // H.264 is compared by the hashes of its pictures, which does not depend on how the file is
    // framed; the AAC file has to agree byte by byte.
    EXPECT_EQ(picture_hashes(scratch / "got.h264"), picture_hashes(clip.h264_file()));
    EXPECT_EQ(read_file(scratch / "got.aac"), read_file(clip.aac_file()));
}

TEST(coded, a_name_reaches_another_engine_only_from_a_page_of_the_same_origin) {
    const coded_clip clip({.seconds = 0.3, .channels = 1});
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"http://a.example/one.html", "HTTP://A.example:80/two.html?x", true},
        {"http://a.example/one.html", "http://b.example/one.html", false},
        {"http://a.example/one.html", "http://a.example:8080/one.html", false},
        {"https://a.example/one.html", "http://a.example/one.html", false},
        {"http://[2001:db8::1]/", "http://[2001:DB8::1]:80/b", true},
        {"http://[2001:db8::1]/", "http://[2001:db9::2]/", false},
        {"http://[::1]/", "http://[::2]/", false},
        {"http://b.example/", "http://a.example?@b.example/", false},
        {"http://b.example/", "http://a.example#@b.example/", false},
        {"", "", false},
    };
    for (const auto& [first_page, second_page, links] : cases) {
        const auto host = [](std::string_view page) {
            return format(R"({canvas: {type: "yuv/420p"}, container: {url: "%.*s"}})", JME_SV(page));
        };
        test_engine first({.host = host(first_page)});
        test_engine second({.host = host(second_page)});
        // Both channels bear the name "call", this one with only a destination and the other with
        // only a source. The destination comes first, so that it is there when the frames are fed.
        const int32_t other = second.create(format(R"({name: "call", dst: [%.*s]})", JME_SV(coded_destination)));
        const int32_t own = first.create(format(R"({name: "call", src: [%.*s]})", JME_SV(coded_source)));
        feed(*first, own, clip);
        EXPECT_EQ(second.packs(other, "video").size(), links ? clip.video.pictures.size() : 0) << second_page;
    }
}

TEST(coded, h264_with_start_codes_waits_for_its_parameter_sets) {
    test_engine engine;
    const int32_t id = engine.create(coded_source, coded_destination);
    const auto write = [&](std::string_view digits, byte_span sps = {}) {
        // The pack only refers to the bytes, so they are kept here until mec_write has returned.
        const byte_vector data = hex(digits);
        return mec_write(
            *engine,
            {.chl_id = id,
             .format = {.major = "video", .sub = "h264", .width = 64, .height = 48, .plane_count = 1, .sps = sps},
             .data = data});
    };
    // A parameter set of 129 bytes is too long and makes the whole write fail, whatever the frame
    // holds.
    EXPECT_EQ(write("00000001 65 aa", byte_vector(129, 0x67)), mec_write_refused);
    // Accepted although no parameter set is known yet, but nothing goes out. This write and the
    // next, which brings the SPS alone, leave two requests for an IDR frame.
    EXPECT_EQ(write("00000001 41 aa"), 0);
    EXPECT_EQ(write("00000001 67 01 02"), 0);
    EXPECT_EQ(engine.events("ctrl", "idr").size(), 2u);
    // The PPS completes the pair, and the IDR slice behind it can go out at once. The two start
    // codes have four and three bytes; both forms must be found.
    EXPECT_EQ(write("00000001 68 03 000001 65 bb"), 0);
    // Does not begin with a start code, so it is refused rather than passed on.
    EXPECT_EQ(write("00000009 41"), mec_write_refused);

    const std::vector<recorded_pack> packs = engine.packs(id, "video");
    ASSERT_EQ(packs.size(), 1u);
    // Each start code has become a length of four bytes, here 2 for both units. The SPS came in an
    // earlier write, so it is absent from the data and appears only in the field checked below.
    EXPECT_EQ(packs[0].data, hex("00000002 68 03 00000002 65 bb"));
    EXPECT_EQ(std::tuple(packs[0].sps, packs[0].pps, packs[0].key, packs[0].format.height),
              std::tuple(hex("67 01 02"), hex("68 03"), true, 48));
}

TEST(coded, raw_aac_gets_headers_that_ffmpeg_decodes_alike) {
    test_engine engine;
    const coded_clip clip({.seconds = 1, .video = false, .sample_rate = 44100, .channels = 2});
    const int32_t id = engine.create(coded_source, coded_destination);
    const auto write = [&](std::string_view sub, byte_span data, std::string_view config) {
        const byte_vector bytes = hex(config);
        return mec_write(*engine,
                         {.chl_id = id, .format = {.major = "audio", .sub = sub, .config = bytes}, .data = data});
    };
    // Without a config there is nothing to build the headers from, so the frame is refused.
    EXPECT_EQ(write("aac/raw", hex("01 02"), ""), mec_write_refused);
    for (const byte_vector& frame : clip.audio) {
        // The clip's own headers are cut off. The config has to agree with its 44100 Hz and two
        // channels, as the new headers are made from it.
        ASSERT_EQ(write("aac/raw", byte_span(frame).subspan(aac_adts_header_size), "12 10"), 0);
    }
    // With a header of 7 bytes the frame would have 8192, one more than the 13-bit length field of
    // ADTS can express.
    EXPECT_EQ(write("aac/raw", byte_vector(8185), "12 10"), mec_write_refused);
    EXPECT_EQ(write("pcm", hex("01 02"), ""), mec_write_refused);
    // A type the engine does not take at all gets another code than pcm, which is merely wrong for
    // this channel.
    EXPECT_EQ(write("mp3", hex("01 02"), ""), mec_write_unsupported_audio);

    const temp_dir scratch;
    engine.save_aac(id, scratch / "got.aac");
    ffmpeg("-i " + scratch / "got.aac" + ' ' + scratch / "got.wav");
    ffmpeg("-i " + clip.aac_file() + ' ' + scratch / "sent.wav");
    // Compares the decoded sound, so headers that differ without changing the result are accepted.
    // EXPECT_TRUE keeps a failure from printing both files, as EXPECT_EQ would.
    EXPECT_TRUE(read_file(scratch / "got.wav") == read_file(scratch / "sent.wav"));
}

}  // namespace
}  // namespace jme::test

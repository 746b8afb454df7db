// The engine finds and inserts the converters by itself.

#include <gmock/gmock.h>

#include "codecs/sound.h"
#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"

namespace jme::test {
namespace {

TEST(conversion, captured_pictures_and_sound_reach_a_coded_destination) {
    test_engine engine;
    const int32_t id = engine.create(raw_source, coded_destination);
    {
        // The feed lives only in this scope, so it has ended before the packs are counted and
        // saved.
        const live_feed devices(*engine, id);
        engine.wait_for_packs(id, "video", 5);
        engine.wait_for_packs(id, "audio", 8);
    }
    const auto video = engine.packs(id, "video");
    // A decoder can begin only at a key picture.
    EXPECT_TRUE(video[0].key);
    EXPECT_EQ(std::pair(video[0].format.width, video[0].format.height), std::pair(320, 180));

    const temp_dir dir;
    engine.save_h264(id, dir / "out.h264");
    engine.save_aac(id, dir / "out.aac");
    EXPECT_EQ(picture_hashes(dir / "out.h264").size(), video.size());
    const pcm heard = ffmpeg_decode_sound(bytes_of(read_file(dir / "out.aac")));
    // Each audio pack decodes to 1024 values. With at least eight packs waited for, this also
    // makes sure that the last 2048 values exist.
    ASSERT_EQ(heard.size(), 1024 * engine.packs(id, "audio").size());
    // Compares energy, since coding and delay change the single values, and takes the end of the
    // sound, clear of the encoder's start.
    EXPECT_NEAR(energy(std::span(heard).last(2048)) / energy(pcm_of(tone(2048))), 1, 0.2);
}

TEST(conversion, a_coded_source_reaches_the_canvas_and_the_speaker) {
    const coded_clip clip({.seconds = 1, .width = 320, .height = 176});
    const temp_dir dir;
    ffmpeg("-i " + clip.h264_file() + " -f rawvideo " + dir / "expected.yuv");

    test_engine engine;
    const live_feed peer(*engine, engine.create(coded_source, raw_destination), clip);
    // Must hold before canvas() is read, as value() throws when there is no picture.
    ASSERT_TRUE(wait_until([&] { return engine.canvas_count() >= 3; }));
    const recorded_pack canvas = engine.canvas().value();
    ASSERT_EQ(std::pair(canvas.format.width, canvas.format.height), std::pair(320, 176));
    // Any picture of the clip may be on the canvas, so its bytes are searched for in all the
    // decoded pictures laid end to end. H.264 decoding is exact, so they match bit for bit.
    EXPECT_NE(read_file(dir / "expected.yuv").find(text_of(canvas.data)), std::string::npos);

    const auto is_audible = [](const recorded_pack& pack) { return energy(pcm_of(pack.data)) > 0; };
    // Sound that arrives may begin with silence, so this waits for one pack with energy and not
    // for the first pack.
    EXPECT_TRUE(wait_until([&] { return std::ranges::any_of(engine.packs(0, "audio"), is_audible); }));
}

}  // namespace
}  // namespace jme::test

/*
 * Tests the channels that write and read MP4 files, segment lists and raw H.264 files, mostly by
 * round trip: a coded clip goes into a writer, and what a reader or an outside tool gets back must
 * equal it. The fixture joins them in one graph. Sources named "in" feed writers, readers give to
 * the sink named "out", and a writer named "out" copies what a reader plays. A writer that has not
 * ended by itself is destroyed before its file is examined. The sink and the event log grow
 * through a test, so later checks count from what was there before. The last tests drive a whole
 * engine instead.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <ranges>
#include <thread>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "fh264file/annex_b_ring.h"
#include "fh264file/fh264file_init.h"
#include "fmp4/fmp4_init.h"
#include "fmp4/segment_archive.h"
#include "graph_kit/test_graph.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "platforms/api/clock.h"
#include "recordings.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// With so high a byte rate a file plays as fast as it can be read, so tests need not wait for its
// real duration.
const std::string at_full_speed = "video.init_kbps=1000000";

// Keeps the samples whose first unit is a picture slice, of type 5 (IDR) or lower; parameter sets
// (7 and 8) and SEI (6) go. The first 4 bytes are the unit's length, hence the subspan. Only the
// first unit is looked at, so a picture that begins with an SEI unit is dropped too, and tests
// that play such clips filter for themselves.
std::vector<sample_ref> pictures_of(const test_sink& sink) {
    std::vector<sample_ref> pictures = sink.samples("video");
    std::erase_if(pictures,
                  [](const sample_ref& each) { return h264_nal_type(each->data().subspan(4)) > h264_nal_idr; });
    return pictures;
}

// Strictly: two equal stamps in a row count as a failure. Looks for the first neighbours that do
// not rise, so a list of none or one passes.
bool rises(const std::vector<sample_ref>& samples) {
    return std::ranges::adjacent_find(samples, [](const sample_ref& a, const sample_ref& b) {
               return a->time_stamp >= b->time_stamp;
           }) == samples.end();
}

std::vector<byte_vector> data_of(const std::vector<sample_ref>& samples) {
    std::vector<byte_vector> data;
    for (const sample_ref& sample : samples) data.push_back(to_vector(sample->data()));
    return data;
}

// The pictures from first up to, but not including, end. An end past the clip is cut to its
// length, so the default takes everything from first on.
std::vector<byte_vector> pictures_of(const coded_clip& clip, size_t first = 0, size_t end = SIZE_MAX) {
    std::vector<byte_vector> data;
    for (size_t i = first; i < std::min(end, clip.video.pictures.size()); ++i) {
        data.push_back(clip.video.pictures[i].data);
    }
    return data;
}

// Walks the list from segment to segment, each step starting from the position before. A list that
// cannot be loaded gives no paths instead of a crash, so callers check the count.
std::vector<std::string> listed_segments(const std::string& main_list) {
    std::vector<std::string> paths;
    const m3u8_list_ptr list = m3u8_list_load(main_list, true);
    for (auto at = list ? m3u8_list_next(*list) : std::nullopt; at; at = m3u8_list_next(*list, *at)) {
        paths.push_back(at->segment->full_path);
    }
    return paths;
}

/// "WxH sps pps" of each sample description: its size, and how many sets of each kind it holds.
std::vector<std::string> description_sizes(const std::string& mp4_file) {
    std::vector<std::string> sizes;
    const mp4_file_ptr file = mp4_file_create(mp4_file, "rb");
    for (const mp4_h264_config& description : file->h264_descriptions) {
        // The size is taken from the first set, so each description must hold at least one SPS.
        const mp4_param_set& sps = description.sps.front();
        sizes.push_back(format("%ux%u %zu %zu", sps.width, sps.height, description.sps.size(), description.pps.size()));
    }
    return sizes;
}

/// What ffmpeg's decoder says of a file's pictures. The null muxer's complaints are about the rate it guesses.
std::string decode_errors(const std::string& file) {
    const std::string said = ffmpeg("-i " + file + " -f null -");
    std::string errors;
    for (const std::string_view line : split(said, "\n")) {
        // ffmpeg's "Last message repeated" lines go as well, since they may refer to a line that
        // was dropped here. A real error still shows by its own first line.
        if (line.find("[null @") == std::string_view::npos && line.find("Last message") == std::string_view::npos) {
            errors += std::string(line) + '\n';
        }
    }
    return errors;
}

/// The size that each sample description of a file gives, as mediainfo reads them.
std::vector<std::string> probe_sizes(const std::string& mp4_file) {
    const std::string details = run("mediainfo --Details=1 " + shell_quoted(mp4_file));
    std::vector<std::string> sizes;
    for (std::string_view line : split(details, "\n")) {
        // Cuts the hexadecimal offset and the spaces in front of a field's name. A line made of
        // nothing else gives npos, which the min turns into the line's length, and so into an
        // empty line. Neither Width nor Height begins with one of the letters that are cut.
        line = line.substr(std::min(line.find_first_not_of("0123456789ABCDEF "), line.size()));
        const bool width = line.starts_with("Width:"), height = line.starts_with("Height:");
        if (!width && !height) continue;
        // The value runs from the first character after the colon that is no space to the next
        // space, so "Width: 320 (0x0140)" gives "320".
        const std::string_view value = line.substr(line.find_first_not_of(' ', line.find(':') + 1));
        const std::string number(value.substr(0, value.find(' ')));
        // A width opens an entry and the height after it completes it: "320", then "320x180". A
        // height with no width before it is ignored.
        if (width) sizes.push_back(number);
        if (height && !sizes.empty()) sizes.back() += 'x' + number;
    }
    return sizes;
}

/// A picture source and a sound source with unrelated clocks.
struct clip_sources {
    clip_sources(test_graph& graph, const coded_clip& source)
        : clip(source),
          video(graph, "name=in",
                {"video", "h264/nal", video_h264_fmt::size,
                 *video_h264_fmt{.sps = clip.video.sps, .pps = clip.video.pps}.write()}),
          audio(graph, "name=in",
                {"audio", "aac/adts", audio_aac_fmt::size, *audio_aac_fmt{.dec_spec = aac_config}.write()}) {}

    // The two clocks share no origin. Pictures are stamped 500 ms back, so the one at 0 ms gets
    // 4,294,966,796 and the stamps wrap past zero half a second later, while sound starts at
    // 9,000,000. A writer therefore cannot line the tracks up by comparing their stamps, and has
    // to survive the wrap.
    void write_all() const {
        interleave(
            clip, [&](const h264_picture& picture, uint32_t ms) { video.write(picture.data, ms - 500, picture.key); },
            [&](byte_span frame, uint32_t ms) { audio.write(frame, ms + 9'000'000); });
    }

    // Must stay in front of the sources: members are initialized in this order, and the video
    // source's format is read from the clip. It is a reference, so the clip has to outlive this
    // object.
    const coded_clip& clip;
    test_source video, audio;
};

// Holds one graph with its sink, the paths that the tests share and the player under test. The
// helpers record a clip, play a path, send controls to the player and wait for pictures or
// notices. Several of them use ASSERT, which leaves the helper but not the test, so a test that
// depends on their success checks for a failure itself.
class file_channels : public testing::Test {
protected:
    /// With a target of one second, the default clip is cut every 30 pictures.
    void record_through(const std::string& channel_class, const std::string& path, const coded_clip& clip) {
        // The default clip has a key picture every 400 ms. The first one at or after 1,000 ms
        // comes at 1,200 ms, which makes 30 pictures of 40 ms.
        const auto writer = graph.create(channel_class, "name=in\ntarget_duration=1\nsrc=FILE://" + path);
        ASSERT_TRUE(writer);
        // The sources last for this statement alone, so they are gone by the time the writer is
        // destroyed and completes its recording.
        clip_sources(graph, clip).write_all();
        media_channel_destroy(*writer, nullptr);
    }

    /// A raw recording of the clip's pictures from `first` on, and then of `last`, when there is one, as a sample of
    /// its own.
    void record_raw(const coded_clip& clip, size_t first, byte_span last = {}) {
        const auto writer = graph.create("h264file_write", "name=in\nsrc=file://" + raw);
        ASSERT_TRUE(writer);
        const clip_sources sources(graph, clip);
        const std::vector<h264_picture>& pictures = clip.video.pictures;
        // Stamps follow the index in the clip, not the number written: a recording from picture 3
        // on starts at 120 ms.
        for (size_t i = first; i < pictures.size(); ++i) {
            EXPECT_EQ(sources.video.write(pictures[i].data, static_cast<uint32_t>(i * 40), pictures[i].key), 0);
        }
        if (!last.empty()) {
            EXPECT_EQ(sources.video.write(last, static_cast<uint32_t>(pictures.size() * 40)), 0);
        }
        media_channel_destroy(*writer, nullptr);
    }

    /// Records a raw stream that changes its picture size every `pictures` into `target`, through a writer with
    /// `params`, and gives the hashes of the pictures that went in.
    std::vector<std::string> record_size_changes(const std::string& target, int pictures,
                                                 const std::string& params = {}) {
        make_size_changes(raw, pictures);
        return record_raw(target, params);
    }

    /// Records the raw stream in `raw` into `target`, as above.
    std::vector<std::string> record_raw(const std::string& target, const std::string& params = {}) {
        // Taken from the raw file by an outside decoder, so the expected pictures do not depend on
        // the reader under test.
        std::vector<std::string> expected = picture_hashes(raw);
        const size_t before = pictures_of(sink).size();
        // The writer is there before the player starts, and under the same name, so it receives
        // the player's output from the first picture on.
        const auto writer = graph.create("mp4_write", "name=out\n" + params + "src=" + target);
        play(raw, {}, "h264file_read");
        // wait_for_end hears the MP4 reader's notices alone, so the end of a raw stream is known
        // by the count of pictures, beyond those that earlier plays left in the sink.
        EXPECT_TRUE(wait_for_pictures(before + expected.size()));
        media_channel_destroy(*writer, nullptr);
        return expected;
    }

    /// Plays `path` to its end at full speed with a recorder of it at `copy`, and writes what the player gave out to
    /// `raw`.
    void play_into_a_copy(const std::string& path, const std::string& copy) {
        // Made before the player, or the first pictures would be missing from the copy.
        const auto copier = graph.create("mp4_write", "name=out\nsrc=" + copy);
        play(path, at_full_speed);
        ASSERT_TRUE(wait_for_end());
        media_channel_destroy(*copier, nullptr);
        h264_stream played;
        // Takes every video sample since the test began, parameter sets included, since the raw
        // file needs them to decode. The sink must therefore be empty when this helper is called.
        for (const sample_ref& sample : sink.samples("video")) played.pictures.push_back({to_vector(sample->data())});
        write_h264(raw, played);
    }

    // Puts the new channel into player, which drops the reference to the one before without
    // destroying that channel. A test that plays twice destroys the first one itself when it must
    // not go on.
    void play(const std::string& path, const std::string& params = {}, const char* channel_class = "mp4_read") {
        player = graph.create(channel_class, "name=out\n" + params + "\nsrc=file://" + path);
        ASSERT_TRUE(player);
    }

    /// The parameters as the control left them, with its "result".
    media_params ask(std::string_view control, std::string_view text = {}) {
        // The same parameters carry the request in and the answer out. The result is stored after
        // the control has returned, so it replaces whatever the control may have left under that
        // key.
        media_params params = media_params_create(text);
        media_params_set_int(params, "result",
                             media_channel_ctrl(*player, control, player.get(), nullptr, &params, nullptr));
        return params;
    }
    // A key that the answer lacks gives INT32_MIN, which no test can mistake for a real 0 or -1.
    int32_t ask(std::string_view control, std::string_view text, std::string_view key) {
        return media_params_get_int(ask(control, text), key, INT32_MIN);
    }

    // More pictures than asked for pass as well, so this serves for waiting; the tests compare the
    // exact content afterwards.
    [[nodiscard]] bool wait_for_pictures(size_t count) const {
        return wait_until([&] { return pictures_of(sink).size() >= count; });
    }
    // The count runs over the whole test: after one complete play, the next end is number 2.
    [[nodiscard]] bool wait_for_end(size_t count = 1) const {
        return graph.wait_for_event("mp4_read", "ctrl.notify.whole.finished", count);
    }
    std::vector<std::string> notices(const std::string& name, std::string_view key) const {
        std::vector<std::string> values;
        // Of the notices that the tests read, finish.seg comes from the writer and the others from
        // the reader. The values come from all channels of that class since the test began, in
        // order of arrival.
        const char* channel_class = name == "finish.seg" ? "mp4_write" : "mp4_read";
        for (const auto& event : graph.events(channel_class, "ctrl.notify." + name)) values.push_back(event.param(key));
        return values;
    }

    temp_dir scratch;
    const std::string file = scratch / "a.mp4";
    // No test makes the directory "new", so a recording into this list has to create it.
    const std::string list = scratch / "new/x.m3u8";
    const std::string raw = scratch / "a.264";

    // Declared before the graph, whose handler calls it, so that it outlives the graph. While it
    // is empty, control events are answered with 0; a test that wants them sets it before it
    // plays.
    media_channel_on_event on_event;
    test_graph graph{{{"fmp4.a", fmp4_factory_entry}, {"fh264file.a", fh264file_factory_entry}},
                     {.on_event = [this](media_channel& channel, const ctx_event& event) {
                         return event.name == "ctrl" && on_event ? on_event(channel, event) : 0;
                     }}};
    test_sink sink{graph, "name=out"};
    media_ref<media_channel> player;
};

TEST_F(file_channels, segments_play_back_with_nothing_lost_or_repeated) {
    const coded_clip clip({.seconds = 4});
    record_through("mp4_write", list, clip);
    // The 100 pictures are cut at 1,200, 2,400 and 3,600 ms, and the last 400 ms make the fourth
    // segment.
    const std::vector<std::string> segments = listed_segments(list);
    ASSERT_EQ(segments.size(), 4u);
    // The fourth segment is closed by destroying the writer, which sends no finish notice, so
    // there are three notices for four segments.
    EXPECT_THAT(notices("finish.seg", "seg.url"), ElementsAre(segments[0], segments[1], segments[2]));
    EXPECT_THAT(notices("finish.seg", "seg.duration"), ElementsAre("1200", "1200", "1200"));
    // From the picture at 1,000 ms, which is due, to the key picture.
    EXPECT_EQ(graph.events("test_source", "ctrl.idr").size(), 3u * 5);
    EXPECT_EQ(ffmpeg("-i " + segments[1] + " -f null -"), "");

    // Paused at first, so that the finished callback is asked for before anything can play to the
    // end.
    play(list, at_full_speed + "\npause=1");
    ask("notify_set", "notify.callback.finished=1");
    ask("play");
    ASSERT_TRUE(graph.wait_for_event("mp4_read", "ctrl.finished"));
    EXPECT_EQ(data_of(pictures_of(sink)), pictures_of(clip));
    // Each of the 10 key pictures comes with its SPS and its PPS as samples of their own: 100
    // pictures and 20 sets.
    EXPECT_EQ(sink.samples("video").size(), 100u + 2 * 10);
    EXPECT_EQ(sink.samples("audio").size(), clip.audio.size());
    // The list says 1 s for each segment of 1.2 s.
    EXPECT_TRUE(rises(pictures_of(sink)) && rises(sink.samples("audio")));
    EXPECT_EQ(notices("seg.start", "seg.path"), segments);
    // The position in the list counts from 1.
    EXPECT_THAT(notices("seg.finished", "whole.data.pos"), ElementsAre("1", "2", "3", "4"));
    EXPECT_THAT(notices("whole.finished", "whole.path"), ElementsAre(list));
}

TEST_F(file_channels, a_segment_ends_at_the_key_picture_that_comes_exactly_at_its_duration) {
    // Key pictures come at 0, 1,000 and 2,000 ms. The cut must also be made when the time is
    // exactly reached: a comparison that asked for more than 1,000 ms would wait for the one at
    // 2,000.
    record_through("mp4_write", list, coded_clip({.seconds = 3, .key_interval = 25, .audio = false}));
    EXPECT_THAT(notices("finish.seg", "seg.duration"), ElementsAre("1000", "1000"));
    EXPECT_EQ(listed_segments(list).size(), 3u);
}

TEST_F(file_channels, a_target_of_0_ends_a_segment_at_each_key_picture_after_its_start) {
    // Sound comes first, so the recording has begun before its first key picture comes.
    const coded_clip clip({.seconds = 3, .key_interval = 25});
    const auto writer = graph.create("mp4_write", "name=in\ntarget_duration=0\nsrc=FILE://" + list);
    ASSERT_TRUE(writer);
    const clip_sources sources(graph, clip);
    interleave(
        clip, [&](const h264_picture& picture, uint32_t ms) { sources.video.write(picture.data, ms, picture.key); },
        [&](byte_span frame, uint32_t ms) { sources.audio.write(frame, ms); }, 20);
    media_channel_destroy(*writer, nullptr);
    // If the first key picture ended the segment that sound had begun, a segment without any
    // picture would come first, and there would be three notices and four segments.
    EXPECT_THAT(notices("finish.seg", "seg.duration"), ElementsAre("1000", "1000"));
    EXPECT_EQ(listed_segments(list).size(), 3u);
}

TEST_F(file_channels, segments_join_where_the_one_before_ended_and_end_without_a_word) {
    const coded_clip clip({.seconds = 3});
    record_through("mp4_write", list, clip);
    ASSERT_EQ(listed_segments(list).size(), 3u);
    std::vector<uint32_t> expected;
    // The stamps of an unbroken play: 0, 40, 80 and so on over all segments, with no step where
    // they join.
    for (size_t p = 0; p < clip.video.pictures.size(); ++p) expected.push_back(static_cast<uint32_t>(p * picture_ms));

    // By the byte rate and by the clock, a list plays as one recording.
    for (const bool by_clock : {false, true}) {
        SCOPED_TRACE(by_clock ? "by the clock" : "by the byte rate");
        std::optional<test_clock> clock;
        // The first pass runs on the real clock and is paced by the byte rate; the second gets a
        // clock that moves only when the test advances it.
        if (by_clock) clock.emplace();
        const size_t before = pictures_of(sink).size(), sounds_before = sink.samples("audio").size();
        play(list, by_clock ? "" : at_full_speed);
        ASSERT_TRUE(wait_for_pictures(before + 1));
        // One picture's time is added only after the picture before has come, so a picture that is
        // due later than its stamp says stops the loop here.
        for (size_t p = 1; by_clock && p < expected.size(); ++p) {
            clock->advance_ms(picture_ms);
            ASSERT_TRUE(wait_for_pictures(before + p + 1));
        }
        // The last sound may end after the last picture, so the clock goes on far enough for the
        // play to finish.
        if (by_clock) clock->advance_ms(1000);
        ASSERT_TRUE(wait_for_end(by_clock ? 2 : 1));

        std::vector<uint32_t> stamps;
        for (const sample_ref& picture : pictures_of(sink)) stamps.push_back(picture->time_stamp);
        // Compares what this pass added. Both passes have to give the same stamps, starting from
        // 0.
        EXPECT_EQ(std::vector(stamps.begin() + static_cast<ptrdiff_t>(before), stamps.end()), expected);
        const std::vector<sample_ref> sounds = sink.samples("audio");
        ASSERT_EQ(sounds.size() - sounds_before, clip.audio.size());
        for (size_t s = 0; s < clip.audio.size(); ++s) {
            // Each segment begins with a picture, and its first sound, which came up to a frame later, with it.
            const int64_t lead = static_cast<int64_t>(s * sound_ms) - sounds[sounds_before + s]->time_stamp;
            EXPECT_TRUE(lead >= 0 && lead < sound_ms) << s << ": " << lead;
        }
        // Captured around the destruction alone: ending a player that has finished must print
        // nothing.
        testing::internal::CaptureStdout();
        media_channel_destroy(*player, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST_F(file_channels, the_sound_of_a_segment_that_outlasts_its_picture_is_followed_by_the_next_one) {
    for (const char* name : {"a.mp4", "b.mp4"}) make_clip(scratch / name, {.seconds = 1});
    // The list claims 1 s for each file, although the sound of the first one lasts longer, as the
    // next check makes sure.
    write_file(scratch / "x.m3u8", "#EXTM3U\n#EXTINF:1,\na.mp4\n#EXTINF:1,\nb.mp4\n");
    const mp4_file_ptr first = mp4_file_create(scratch / "a.mp4", "rb");
    ASSERT_GT(mp4_track_end_ms(*mp4_file_open_track(*first, "aac")), 1000u) << "with its lead-in";
    // The sound's edit trims its encoder's lead-in, which plays before the picture starts.
    const int64_t lead_in_ms = -start_of(scratch / "a.mp4", "a").mediainfo_ms;
    ASSERT_GT(lead_in_ms, 0);
    play(scratch / "x.m3u8", at_full_speed);
    ASSERT_TRUE(wait_for_end());
    std::vector<uint32_t> stamps;
    // Drops just the parameter sets. The first picture of these clips begins with an SEI unit, and
    // pictures_of would lose it.
    for (const sample_ref& sample : sink.samples("video")) {
        const int type = h264_nal_type(sample->data().subspan(4));
        if (type != h264_nal_sps && type != h264_nal_pps) stamps.push_back(sample->time_stamp);
    }
    ASSERT_EQ(stamps.size(), 50u);
    for (size_t p = 0; p < stamps.size(); ++p) {
        const int64_t segment_start = p < 25 ? 0 : 1000 + lead_in_ms;  // where the picture of the first one ended
        // With a lead-in of 64 ms the first file's pictures run from 64 to 1,024 ms, and the
        // second's start at 1,064 + 64 = 1,128. The wider step at the join is the second file's
        // own lead-in, during which its sound plays without a picture.
        EXPECT_EQ(stamps[p], segment_start + lead_in_ms + static_cast<int64_t>(p % 25 * picture_ms)) << p;
    }
    EXPECT_TRUE(rises(sink.samples("audio")));
}

TEST_F(file_channels, a_kill_loses_only_the_open_segment_and_the_next_recording_overwrites_nothing) {
    const coded_clip clip({.seconds = 3});
    // Runs in the child process that EXPECT_EXIT makes, so the kill ends that child and leaves
    // this test's graph alone. The writer gets no chance to close its last segment.
    const auto record_and_die = [&] {
        const auto writer = graph.create("mp4_write", "name=in\ntarget_duration=1\nsrc=" + list);
        const clip_sources sources(graph, clip);
        sources.write_all();
        std::raise(SIGKILL);
    };
    EXPECT_EXIT(record_and_die(), testing::KilledBySignal(SIGKILL), "");
    record_through("mp4_write", list, clip);

    play(list, at_full_speed);
    ASSERT_TRUE(wait_for_end());
    // Of the 75 pictures the killed recording keeps its two closed segments of 30, and the 15 in
    // the open one are lost. The second recording follows them whole in the same list.
    std::vector<byte_vector> expected = pictures_of(clip, 0, 60);
    for (const byte_vector& picture : pictures_of(clip)) expected.push_back(picture);
    EXPECT_EQ(data_of(pictures_of(sink)), expected);
}

TEST_F(file_channels, a_recording_waits_for_a_key_picture_and_survives_a_bad_format) {
    const coded_clip clip({.seconds = 0.4});
    const auto writer = graph.create("mp4_write", "name=in\nsrc=" + list);
    const clip_sources sources(graph, clip);
    // Picture 1 is no key picture. The writer takes it without an error, leaves it out, and asks
    // the source for a key picture once.
    EXPECT_EQ(sources.video.write(clip.video.pictures[1].data), 0);
    EXPECT_EQ(graph.events("test_source", "ctrl.idr").size(), 1u);
    const media_type_ref sound = sources.audio.ostream().type();
    media_ostream_set_format(sources.audio.ostream(), byte_vector(audio_aac_fmt::size, 0xff));
    // A format block full of 0xff cannot be read, so the sound is refused. Once the good format is
    // back, the same writer must record as if nothing had happened.
    EXPECT_EQ(sources.audio.write(clip.audio[0]), -2);
    media_ostream_set_format(sources.audio.ostream(), sound->format);
    sources.write_all();
    media_channel_destroy(*writer, nullptr);

    const std::vector<std::string> segments = listed_segments(list);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(picture_hashes(segments[0]), picture_hashes(clip.h264_file()));
    const auto day = std::filesystem::path(segments[0]).parent_path();
    // Exactly two entries, the segment and its own list, so the bad start has left no stray file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(day), {}), 2);
}

TEST_F(file_channels, a_sound_the_writer_cannot_record_is_refused_once_and_the_picture_is_recorded) {
    const std::string source = scratch / "ltp.mp4", recording = scratch / "recorded.mp4";
    // The AAC LTP profile is one that the reader announces as a track and the writer cannot store;
    // -strict -2 lets ffmpeg encode it.
    ffmpeg(
        "-f lavfi -i testsrc=size=160x96:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -pix_fmt yuv420p "
        "-c:a aac -strict -2 -profile:a aac_ltp " +
        source);
    test_engine engine;
    testing::internal::CaptureStdout();
    const int32_t id = engine.create(stream_of("file://" + source), stream_of("file://" + recording));
    // Playing to the end first gives a repeated refusal time to show up before the refusals are
    // counted.
    engine.wait_for_notice("notify.whole.finished", id);
    engine.destroy(id);
    const std::string logged = testing::internal::GetCapturedStdout();

    // The notice must name the track's type as well, so a refusal of the picture would not be
    // counted.
    const auto refusals = std::ranges::count_if(engine.events("notify", "ctrl", id), [](const page_event& event) {
        return event.json.find("notify.track.refused") != std::string::npos &&
               event.json.find("audio/aac/adts") != std::string::npos;
    });
    EXPECT_EQ(refusals, 1);
    // Said once, by the layer that knows why; a count of its repeats may follow on a slow machine.
    std::vector<std::string_view> said;
    for (const std::string_view line : split(logged, "\n")) {
        if (!line.empty() && line.find(" (recurred ") == line.npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 1u) << logged;
    EXPECT_THAT(said[0], testing::HasSubstr("audio object type is not support")) << logged;
    EXPECT_EQ(picture_hashes(recording), picture_hashes(source));
}

TEST_F(file_channels, a_stream_that_cannot_be_played_is_refused_once_with_its_format_in_words) {
    const struct {
        const char* coding;
        const char* words;
    } cases[] = {
        {"-c:v libx264 -pix_fmt yuv420p10le -an", "10-bit 4:2:0 pictures"},
        {"-c:v libx264 -pix_fmt yuv422p -an", "8-bit 4:2:2 pictures"},
        {"-c:v libx264 -pix_fmt yuv444p -an", "8-bit 4:4:4 pictures"},
        {"-vn -c:a aac -profile:a aac_main", "AAC Main profile"},
        {"-vn -c:a aac -ac 8", "7.1 sound"},
    };
    // Both inputs are always generated, and -an or -vn leaves one of them out, so the refused
    // track is the file's only one. The play has to reach its end even so.
    for (const auto& [coding, words] : cases) {
        const std::string source = scratch / "refused.mp4";
        ffmpeg(std::string("-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i sine=r=48000 -t 1 ") + coding + " " +
               source);
        test_engine engine;
        const int32_t id = engine.create(stream_of("file://" + source), raw_destination);
        engine.wait_for_notice("notify.whole.finished", id);
        const auto refusals = std::ranges::count_if(engine.events("notify", "ctrl", id), [&](const page_event& event) {
            return event.json.find("notify.track.refused") != std::string::npos &&
                   event.json.find(words) != std::string::npos;
        });
        EXPECT_EQ(refusals, 1) << words;
        engine.destroy(id);
    }
}

TEST_F(file_channels, a_recording_that_loses_its_file_ends_once_and_says_why) {
    // Long enough that samples gathered for the file reach the full disk while it records.
    const coded_clip clip({.seconds = 3});
    // A plain file where the path needs a directory makes creation fail whatever rights the user
    // has.
    write_file(scratch / "plain", "");
    // Room for the reserve and 20,000 bytes lets an MP4 file be created and makes a later write
    // fail, while 200,000 bytes already make its creation fail. The raw file has no such reserve,
    // so 20,000 bytes alone end it in the middle.
    const std::tuple<std::string, std::string, rlim_t, std::string> cases[] = {
        {"mp4_write", scratch / "plain/a.mp4", RLIM_INFINITY, "file.create.failed"},
        {"mp4_write", scratch / "plain/x.m3u8", RLIM_INFINITY, "file.create.failed"},
        {"mp4_write", file, mp4_limits().reserve + 20'000, "file.write.failed"},
        {"mp4_write", list, mp4_limits().reserve + 20'000, "file.write.failed"},
        {"mp4_write", scratch / "small.mp4", 200'000, "file.create.failed"},
        {"h264file_write", raw, 20'000, "file.write.failed"}};
    testing::internal::CaptureStdout();
    for (const auto& [channel_class, path, room, reason] : cases) {
        SCOPED_TRACE(path);
        // Several cases use the same channel class and the log keeps them all, so each case looks
        // for one event more than before.
        const size_t ended_before = graph.events(channel_class, "destroy").size();
        const auto writer = graph.create(channel_class, "name=in\nsrc=" + path);
        ASSERT_TRUE(writer);
        {
            // The limit lasts for the writing alone and is lifted before the checks and the next
            // case.
            const full_disk disk(room);
            clip_sources(graph, clip).write_all();
        }
        // Nobody has destroyed the writer here: it must have ended by itself, and once.
        EXPECT_FALSE(writer->alive());
        const auto ended = graph.events(channel_class, "destroy");
        ASSERT_EQ(ended.size(), ended_before + 1);
        EXPECT_EQ(ended.back().param("destroy.info"), reason);
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    // Each file's failure is said with its cause by the layer that met it, and by no layer above.
    EXPECT_THAT(logged, testing::HasSubstr("mp4_file_create(file_name[" + scratch / "plain/a.mp4")) << logged;
    EXPECT_THAT(logged, testing::Not(testing::HasSubstr("failed when mp4_file_create()"))) << logged;
    EXPECT_THAT(logged, testing::Not(testing::HasSubstr("when create mp4 file"))) << logged;
    // What was written before the disk filled up plays, and a list names it; a file that could not be begun is gone.
    const std::vector<std::string> listed = listed_segments(list);
    ASSERT_EQ(listed.size(), 1u);
    for (const std::string& kept_file : {file, listed[0]}) {
        const std::vector<std::string> kept = picture_hashes(kept_file);
        EXPECT_GT(kept.size(), 2u);
        // The pictures that were kept follow one another in the clip without a gap, so the failure
        // cost the end of the recording and nothing in the middle.
        EXPECT_TRUE(is_run_of(kept, picture_hashes(clip.h264_file())));
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "small.mp4"));
}

/// Runs a command in a mount namespace of its own, where it may mount a small disk.
const std::string isolated = "unshare --map-root-user --mount ";

/// A page that records a file into a list, and ends when the channel does.
constexpr std::string_view recording_page = R"js(
    jme.chl_create(JSON.stringify({src: [{url: "file://%s"}], dst: [{url: "file://%s", seg: {duration: 1}}]}));
    window.on_event = function (text) {
        var event = eval("(" + text + ")");
        if (event.type != "close") return;
        console.log("closed [" + event.code + "]");
        window.close(0);
    };)js";

/// A disk that really fills: a limit on the file size lets the lists through, which need blocks of their own.
TEST(small_disk, leaves_a_list_that_names_what_it_recorded_and_plays) {
    const temp_dir scratch;
    // Tries a mount before the test relies on one, since many systems do not let an ordinary user
    // make namespaces. On CI that is a failure and not a skip, so the test cannot drop out there
    // unnoticed.
    peer probe(isolated + "mount -t tmpfs tmpfs " + shell_quoted(scratch.path()));
    if (probe.wait() != 0) {
        if (std::getenv("CI")) FAIL() << "mount namespaces are needed here: " << probe.output();
        GTEST_SKIP() << "this user may not make mount namespaces: " << probe.output();
    }
    // Pictures of 12 KB and more, so that the disks fill within the first two segments.
    const std::string clip = scratch / "clip.mp4";
    make_clip(clip, {.seconds = 10, .width = 640, .height = 360, .key_interval = 25, .extra = "-qp 8"});
    const std::vector<std::string> source = picture_hashes(clip);
    for (const char* size : {"700k", "1200k"}) {
        SCOPED_TRACE(size);
        // The small disk can be seen only inside the command's own mount namespace and vanishes
        // with it, so its content is copied to a directory outside.
        const std::string disk = scratch / "disk", kept = scratch / size;
        std::filesystem::create_directories(disk);
        std::filesystem::create_directories(kept);
        write_file(scratch / "page.js",
                   format(std::string(recording_page).c_str(), clip.c_str(), (disk + "/x.m3u8").c_str()));
        const std::string host = "printf_ex=" + shell_quoted(scratch / "log/") + ' ' +
                                 shell_quoted(program_path("jme_host")) + " --engine " +
                                 shell_quoted(scratch / "page.js");
        // The steps are joined by &&, so the copy is made only when the host has ended with status
        // 0. The mount, the host and the copy share one shell, because they need the same
        // namespace.
        const std::string output =
            run(isolated + "sh -c " +
                shell_quoted(format("mount -t tmpfs -o size=%s tmpfs ", size) + shell_quoted(disk) + " && " + host +
                             " && cp -a " + shell_quoted(disk + "/.") + ' ' + shell_quoted(kept)));
        // The segment that fills the disk, or the one after it that finds no room to begin.
        EXPECT_THAT(output, testing::ContainsRegex("closed \\[file\\.(write|create)\\.failed\\]"));

        const std::vector<std::string> listed = listed_segments(kept + "/x.m3u8");
        // One segment is listed for either size: the segment that found no room must not leave an
        // entry that cannot play.
        ASSERT_EQ(listed.size(), 1u);
        const std::vector<std::string> played = picture_hashes(listed[0]);
        EXPECT_THAT(played, testing::Not(IsEmpty()));
        EXPECT_TRUE(is_run_of(played, source));
        EXPECT_EQ(ffmpeg("-i " + shell_quoted(listed[0]) + " -f null -"), "");
        EXPECT_FALSE(std::filesystem::exists(kept + "/x.m3u8.dat/.room"));
    }
}

TEST_F(file_channels, sound_frames_with_a_checksum_are_recorded_without_their_header) {
    const coded_clip clip({.seconds = 1});
    const auto writer = graph.create("mp4_write", "name=in\nsrc=" + file);
    const clip_sources sources(graph, clip);
    for (size_t i = 0; i < clip.audio.size(); ++i) {
        byte_vector frame = clip.audio[i];
        frame[1] &= 0xfe;  // protection_absent: 0
        // The ADTS frame length has 13 bits: the low 2 of byte 3, the whole of byte 4 and the high
        // 3 of byte 5. A length of 300 is stored as 0, 37 and 4; with the checksum it is 302,
        // stored as 0, 37 and 6. The masks below keep the other fields of bytes 3 and 5 as they
        // are.
        const uint32_t length = (frame[3] & 3u) << 11 | frame[4] << 3 | frame[5] >> 5;
        const uint32_t longer = length + 2;
        frame[3] = static_cast<uint8_t>((frame[3] & 0xfc) | longer >> 11);
        frame[4] = static_cast<uint8_t>(longer >> 3);
        frame[5] = static_cast<uint8_t>((frame[5] & 0x1f) | (longer & 7) << 5);
        // The checksum's two bytes follow the 7 bytes of the fixed and variable header. They are
        // the same for every frame, so they are no real checksums, and the writer has to take the
        // frames all the same.
        frame.insert(frame.begin() + 7, {0xc1, 0xc2});
        EXPECT_EQ(sources.audio.write(frame, static_cast<uint32_t>(i * sound_ms)), 0);
    }
    media_channel_destroy(*writer, nullptr);
    // Equal hashes show that both the header and the checksum were removed: two bytes left in
    // front of the sound data would change every frame.
    EXPECT_EQ(aac_frame_hashes(file), aac_frame_hashes(clip.aac_file()));
    EXPECT_EQ(judge_by_other_readers(file).sounds, clip.audio.size() - gstreamer_sound_delay);
}

TEST_F(file_channels, a_source_that_changes_its_picture_size_is_recorded_whole) {
    const coded_clip large({.seconds = 1, .audio = false});
    const coded_clip small({.seconds = 0.4, .width = 160, .height = 90, .audio = false});
    byte_vector sets;
    // Each set gets its length in 4 bytes in front, the form in which the sources pass their
    // units.
    for (const byte_vector& set : {small.video.sps, small.video.pps}) byte_writer(sets).be32(set.size()).put(set);
    std::vector<std::string> expected = picture_hashes(large.h264_file());
    for (const std::string& hash : picture_hashes(small.h264_file())) expected.push_back(hash);

    // An encoder that restarts tells of its new sets in the format block, or in front of its first picture. An RTMP
    // source repeats the sets of the stream's header there, in front of the new ones of the same id.
    byte_vector old_sets;
    for (const byte_vector& set : {large.video.sps, large.video.pps}) byte_writer(old_sets).be32(set.size()).put(set);
    for (const std::string_view way : {"in the format block", "in band", "in band behind the old"}) {
        SCOPED_TRACE(way);
        const auto writer = graph.create("mp4_write", "name=in\nsrc=" + file);
        const clip_sources sources(graph, large);
        uint32_t ms = 0;
        for (const h264_picture& picture : large.video.pictures)
            sources.video.write(picture.data, ms += 40, picture.key);
        if (way == "in the format block") {
            // Set between the last large picture and the first small one, so the change applies
            // from a key picture on.
            media_ostream_set_format(sources.video.ostream(),
                                     *video_h264_fmt{.sps = small.video.sps, .pps = small.video.pps}.write());
        }
        for (size_t i = 0; i < small.video.pictures.size(); ++i) {
            // The first small picture's sample is built from up to three parts: the old sets, the
            // new sets and the picture. With the old ones in front, the last set of an id has to
            // win.
            byte_vector picture = i == 0 && way == "in band behind the old" ? old_sets : byte_vector();
            if (i == 0 && way != "in the format block") byte_writer(picture).put(sets);
            byte_writer(picture).put(small.video.pictures[i].data);
            sources.video.write(picture, ms += 40, small.video.pictures[i].key);
        }
        media_channel_destroy(*writer, nullptr);

        // One SPS and one PPS for each size: the old sets that came in front of the new ones must
        // not be kept in the second description.
        EXPECT_THAT(description_sizes(file), ElementsAre("320x180 1 1", "160x90 1 1"));
        EXPECT_THAT(probe_sizes(file), ElementsAre("320x180", "160x90"));
        EXPECT_EQ(ffmpeg("-i " + file + " -f null -"), "");
        EXPECT_EQ(picture_hashes(file), expected);
        EXPECT_EQ(judge_by_other_readers(file).pictures, expected.size());
    }

    // Each key picture goes out after the parameter sets of its own sample description, and a copy keeps them.
    const std::string copy = scratch / "copy.mp4";
    // Plays the recording of the last way, as each way writes the same file anew. The helper puts
    // what was played into raw.
    play_into_a_copy(file, copy);
    // An ASSERT that fails in the helper ends only the helper, so the test has to stop here by
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(picture_hashes(raw), expected);
    EXPECT_EQ(mp4_file_create(copy, "rb")->h264_descriptions.size(), 2u);
    EXPECT_EQ(ffmpeg("-i " + copy + " -f null -"), "");
    EXPECT_EQ(picture_hashes(copy), expected);
    EXPECT_EQ(judge_by_other_readers(copy).pictures, expected.size());
}

/// Earlier recordings of an RTMP source kept the old sets of an id in front of the new ones, and the size of the old.
TEST_F(file_channels, a_description_that_kept_old_parameter_sets_plays_by_the_last_set_of_each_id) {
    const coded_clip large({.seconds = 0.4, .audio = false});
    const coded_clip small({.seconds = 0.4, .width = 160, .height = 90, .audio = false});
    std::vector<std::string> expected = picture_hashes(large.h264_file());
    for (const std::string& hash : picture_hashes(small.h264_file())) expected.push_back(hash);
    {
        // Written through the file library and not through a channel, since the channel would drop
        // the old sets that this file needs.
        mp4_file_ptr recording = mp4_file_create(file, "wb+");
        mp4_track& video = add_video_track(*recording, large);
        uint32_t ms = 0;
        for (const h264_picture& picture : large.video.pictures)
            mp4_file_write_sample(video, {picture.data, picture.key, ms += 40});
        ASSERT_TRUE(mp4_track_change_h264_config(video, {{{small.video.sps}}, {{small.video.pps}}}));
        for (const h264_picture& picture : small.video.pictures)
            mp4_file_write_sample(video, {picture.data, picture.key, ms += 40});
        // The changed description is still in memory until the file is destroyed, which writes it.
        // The old sets and their size are put in front of the new ones before that.
        mp4_h264_config& kept = video.recording.h264_changes.at(0).config;
        kept.sps.insert(kept.sps.begin(), {large.video.sps, 320, 180});
        kept.pps.insert(kept.pps.begin(), {large.video.pps});
        ASSERT_EQ(mp4_file_destroy(std::move(recording)), 0);
    }
    // mediainfo goes by the first set of a description and so gives the old size twice. This
    // proves that the file is of the kind to be tested; the line after it shows that our reader
    // takes the last set of each id.
    ASSERT_THAT(probe_sizes(file), ElementsAre("320x180", "320x180")) << "as an earlier version wrote it";
    EXPECT_THAT(description_sizes(file), ElementsAre("320x180 1 1", "160x90 1 1"));

    play_into_a_copy(file, scratch / "copy.mp4");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ffmpeg("-i " + raw + " -f null -"), "");
    EXPECT_EQ(picture_hashes(raw), expected);
    // The copy is written afresh from what was played, so it has clean descriptions and mediainfo
    // finds both sizes.
    EXPECT_THAT(description_sizes(scratch / "copy.mp4"), ElementsAre("320x180 1 1", "160x90 1 1"));
    EXPECT_THAT(probe_sizes(scratch / "copy.mp4"), ElementsAre("320x180", "160x90"));
    EXPECT_EQ(picture_hashes(scratch / "copy.mp4"), expected);
}

TEST_F(file_channels, a_raw_stream_whose_picture_size_changes_is_recorded_with_a_description_for_each_size) {
    // Ten pictures of each of three sizes. The third size equals the first, but it still gets a
    // description of its own.
    const std::vector<std::string> expected = record_size_changes(file, 10);
    // The helper reports a timeout by EXPECT, which is not fatal, so any failure is asked for
    // here.
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(description_sizes(file), ElementsAre("320x240 1 1", "640x360 1 1", "320x240 1 1"));
    EXPECT_THAT(probe_sizes(file), ElementsAre("320x240", "640x360", "320x240"));
    // The raw reader stamps by the clock, and a busy machine may bring two pictures into one slot of the null muxer.
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_EQ(picture_hashes(file), expected);
    EXPECT_EQ(judge_by_other_readers(file).pictures, expected.size());
}

/// A list plays as a file whose picture size changes does, and a copy of it keeps every size.
TEST_F(file_channels, a_list_plays_every_segment_whatever_its_picture_size) {
    // 2 s of each size in segments of 1 s: 150 pictures.
    std::vector<std::string> expected = record_size_changes(list, 50, "target_duration=1\n");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(expected.size(), 150u);
    // The next recording listens to the same name and writes raw anew, so the old player has to go
    // first.
    media_channel_destroy(*player, nullptr);
    // A later recording into the same list, at a size of its own.
    make_clip(raw, {.seconds = 2, .width = 160, .height = 90, .audio = false, .extra = "-x264-params aud=1"});
    std::ranges::copy(record_raw(list, "target_duration=1\n"), std::back_inserter(expected));
    ASSERT_FALSE(HasFailure());
    media_channel_destroy(*player, nullptr);
    ASSERT_GE(listed_segments(list).size(), 4u);

    // The sink already holds the pictures of both recordings as the raw reader gave them out. The
    // comparison takes what comes after them.
    const size_t before = sink.samples("video").size();
    const std::string copy = scratch / "copy.mp4";
    const auto copier = graph.create("mp4_write", "name=out\nsrc=" + copy);
    play(list, at_full_speed);
    ASSERT_TRUE(wait_for_end());
    media_channel_destroy(*copier, nullptr);
    EXPECT_THAT(notices("seg.skipped", "seg.url"), IsEmpty());
    const std::vector<sample_ref> samples = sink.samples("video");
    h264_stream played;
    for (size_t i = before; i < samples.size(); ++i) played.pictures.push_back({to_vector(samples[i]->data())});
    write_h264(raw, played);
    EXPECT_EQ(picture_hashes(raw), expected);

    EXPECT_EQ(decode_errors(copy), "");
    EXPECT_EQ(picture_hashes(copy), expected);
    EXPECT_EQ(judge_by_other_readers(copy).pictures, expected.size());
    // A segment with the same picture size as the one before adds no description, so the copy has
    // one for each change and not one for each segment.
    EXPECT_THAT(probe_sizes(copy), ElementsAre("320x240", "640x360", "320x240", "160x90"));
}

TEST(segment_archive, days_get_their_own_lists_and_a_failed_save_is_made_up_for) {
    // The directories, file names and times in the lists come from the time zone, so it is fixed
    // to give the same text on every machine.
    const scoped_environment zone("TZ", "UTC0");
    os::standard_zone_offset();
    // 2015-11-28 00:00:00 UTC, in seconds. Five seconds before it belong to the 27th, and so to
    // another list.
    constexpr int64_t midnight = 1'448'668'800;
    const temp_dir scratch;
    write_file(scratch / "x.m3u8", "damaged");
    // The 10 and the 3 come back in the day's list as its target duration and its first sequence
    // number. The main list that is already there cannot be read, and has to be set aside as
    // x.m3u8.bad.
    segment_archive archive(scratch / "x.m3u8", 10, 3);
    const auto add = [&](int64_t start, uint64_t ms) { archive.add(*archive.claim(start), ms); };
    {
        // With no room at all this segment's lists cannot be saved. The next add, with room again,
        // has to write the main list with both days in it.
        const full_disk disk(0);
        add(midnight - 5, 10'999);
    }
    add(midnight + 5, 300);
    // The same start second as the segment before, so its file gets the name 00-00-05-1.mp4
    // instead of overwriting the first. The 300 ms of that one are listed as 1 s, not 0.
    add(midnight + 5, 2000);
    {
        const full_disk disk(0);
        // The fourth segment is not in the files that are read next, as its save fails. It stays
        // in the archive's memory until save_lists.
        add(midnight + 7, 2000);
    }

    EXPECT_EQ(read_file(scratch / "x.m3u8.bad"), "damaged");
    EXPECT_EQ(read_file(scratch / "x.m3u8"),
              "#EXTM3U\r\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=10\r\nx.m3u8.dat/2015-11-27/23-59-55.m3u8\r\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=1\r\nx.m3u8.dat/2015-11-28/00-00-05.m3u8");
    EXPECT_EQ(read_file(scratch / "x.m3u8.dat/2015-11-28/00-00-05.m3u8"),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:3\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2015-11-28T00:00:05+00:00\r\n"
              "#EXTINF:1,\r\n00-00-05.mp4\r\n#EXTINF:2,\r\n00-00-05-1.mp4");
    // With room again, saving by hand brings in the segment that was still missing, which makes
    // four.
    archive.save_lists();
    EXPECT_EQ(listed_segments(scratch / "x.m3u8").size(), 4u);
}

TEST_F(file_channels, ffmpegs_sound_plays_alone_and_seeks) {
    make_clip(file, {.video = false, .sample_rate = 96000});
    play(file, at_full_speed);
    ASSERT_TRUE(wait_for_end());
    std::string adts;
    // Each sample is a whole ADTS frame with its header, so the samples put one after another make
    // a file that can be decoded.
    for (const sample_ref& frame : sink.samples()) adts += text_of(frame->data());
    write_file(scratch / "got.aac", adts);
    EXPECT_EQ(aac_frame_hashes(scratch / "got.aac"), aac_frame_hashes(file));
    // Bits 5 to 2 of the third header byte hold the index of the sample rate.
    EXPECT_EQ(adts.at(2) >> 2 & 15, 0) << "the index of 96 kHz";

    // Sample 94: at 96 kHz 93 frames of 1,024 samples last 992 ms, so 1,000 ms falls into the next
    // one, and numbers count from 1.
    EXPECT_EQ(ask("seek", "pos=1000", "seg.audio.sample_no"), 96000 / 1024 + 1);
    // The list of controls has no play here: a player that was not paused goes on from the seek by
    // itself.
    EXPECT_TRUE(wait_for_end(2));
}

TEST_F(file_channels, a_copy_of_a_played_file_keeps_the_start_of_each_track_by_its_edits) {
    // ffmpeg's picture starts 1 s after its sound, by an empty edit, and its sound's edit trims its encoder's lead-in.
    const std::string theirs = scratch / "theirs.mp4";
    make_clip(scratch / "v.mp4", {.seconds = 2, .audio = false});
    make_clip(scratch / "a.m4a", {.seconds = 3, .video = false, .sample_rate = 48000});
    // The offset applies to the input right after it, so the picture is shifted and the sound is
    // not.
    ffmpeg("-itsoffset 1 -i " + scratch / "v.mp4" + " -i " + scratch / "a.m4a" + " -map 0:v -map 1:a -c copy " +
           theirs);
    const auto writer = graph.create("mp4_write", "name=out\nsrc=" + file);
    play(theirs, at_full_speed);
    ASSERT_TRUE(wait_for_end());
    media_channel_destroy(*writer, nullptr);

    // Compares the distance between the tracks and not their starts, since a copy may begin at
    // another time as a whole. Two tools are asked, because they may treat edits differently.
    const auto picture_lag = [](const std::string& name) {
        const track_start video = start_of(name, "v"), audio = start_of(name, "a");
        return std::pair(video.ffprobe_ms - audio.ffprobe_ms, video.mediainfo_ms - audio.mediainfo_ms);
    };
    const auto [ffprobe_lag, mediainfo_lag] = picture_lag(theirs);
    ASSERT_EQ(ffprobe_lag, 1000);
    // 21 ms, the length of a sound frame in whole milliseconds. The copy can place the tracks
    // against each other only as closely as that.
    const int64_t audio_frame_ms = 1024 * 1000 / 48000;
    EXPECT_NEAR(picture_lag(file).first, ffprobe_lag, audio_frame_ms);
    EXPECT_NEAR(picture_lag(file).second, mediainfo_lag, audio_frame_ms);
    EXPECT_EQ(judge_by_other_readers(file).pictures, 50u);

    // A seek to the start reaches the sound that plays before the picture, as the start of the play did.
    const size_t sounds = sink.samples("audio").size(), pictures = pictures_of(sink).size();
    const media_params answer = ask("seek", "pos=0");
    EXPECT_EQ(media_params_get_int(answer, "seg.video.sample_no"), 1);
    EXPECT_EQ(media_params_get_int(answer, "seg.audio.sample_no"), 1);
    EXPECT_LE(media_params_get_int(answer, "seg.audio.time_ms") + 1000,
              media_params_get_int(answer, "seg.video.time_ms"));
    ask("play");
    ASSERT_TRUE(wait_for_end(2));
    // The second play gives as much as the first. Had the seek gone to the first picture's time,
    // the sound of the second before it would be lacking.
    EXPECT_EQ(sink.samples("audio").size(), 2 * sounds);
    EXPECT_EQ(pictures_of(sink).size(), 2 * pictures);
}

TEST_F(file_channels, stamps_follow_the_play_clock_through_pause_and_speed) {
    ASSERT_EQ(mp4_file_destroy(record(file, coded_clip())), 0);
    // The clock wraps past zero 51 ms into the play, so a player that compared plain clock values
    // would stall or race.
    test_clock clock(UINT32_MAX - 50);
    play(file);
    const auto advance = [&](uint32_t ms, size_t pictures, size_t sounds) {
        clock.advance_ms(ms);
        ASSERT_TRUE(wait_for_pictures(pictures) && sink.wait_for_samples(sounds, "audio"));
    };
    advance(0, 1, 1);
    // Due by 320 ms are the pictures from 0 to 320, which are 9, and the sounds at 0, 64, 128,
    // 192, 256 and 320 ms, which are 6.
    advance(320, 9, 6);
    ask("pause");
    EXPECT_EQ(ask("query", "", "pause"), 1);
    clock.advance_ms(1000);
    ask("speed", "value=2000");
    // At double speed 100 ms bring 200 ms of the file, which is 5 more pictures. No sound comes at
    // that speed, so its count stays at 6.
    advance(100, 14, 6);

    std::vector<uint32_t> stamps;
    for (const sample_ref& picture : pictures_of(sink)) stamps.push_back(picture->time_stamp);
    // The stamps follow the clock and not the file: after 320 ms and a pause of 1,000 ms the next
    // picture comes 20 ms later, at 1,340, and then one every 20 ms.
    EXPECT_THAT(stamps, ElementsAre(0, 40, 80, 120, 160, 200, 240, 280, 320, 1340, 1360, 1380, 1400, 1420));
    EXPECT_EQ(sink.samples("audio").size(), 6u);
    // The frame number in the answer is that of the next picture: 14 have gone out, so it is 15.
    const media_params status = ask("query");
    for (const auto& [key, value] : {std::pair{"seg.duration", 2000},
                                     {"seg.frame_counts", 50},
                                     {"seg.frame_seq", 15},
                                     {"speed", 2000},
                                     {"pause", 0},
                                     {"width", 320},
                                     {"height", 180}}) {
        EXPECT_EQ(media_params_get_int(status, key, -1), value) << key;
    }
    // The test's clock goes at the end of this body, before the fixture's player would, so the
    // player is ended while the clock still exists.
    media_channel_destroy(*player, nullptr);
}

TEST_F(file_channels, b_pictures_show_in_their_own_order_at_any_speed) {
    const std::string clip = scratch / "b_pictures.mp4";
    make_clip(clip, {.seconds = 1, .width = 160, .height = 96, .b_pictures = 3, .audio = false});
    std::vector<int64_t> due = presentation_times(clip);
    // Without reordered pictures the test would pass whatever the reader did with composition
    // offsets.
    ASSERT_FALSE(std::ranges::is_sorted(due)) << "the clip needs B pictures";
    test_clock clock;
    play(clip, "pause=1");
    ask("speed", "value=2000");
    // The first picture begins with an SEI unit, and parameter sets come as samples of their own.
    const auto pictures = [&] {
        std::vector<sample_ref> samples = sink.samples("video");
        std::erase_if(samples, [](const sample_ref& each) {
            const int type = h264_nal_type(each->data().subspan(4));
            return type == h264_nal_sps || type == h264_nal_pps;
        });
        return samples;
    };
    // The clock moves by 20 ms on each try, so the pictures come out step by step and not all in
    // one jump.
    ASSERT_TRUE(wait_until([&] {
        clock.advance_ms(20);
        return pictures().size() >= due.size();
    })) << pictures().size();

    std::vector<int64_t> shown;
    for (const sample_ref& picture : pictures()) {
        shown.push_back(int64_t{picture->time_stamp} + picture->composition_offset);
    }
    // At double speed the whole time line shrinks to half, and the composition offsets have to
    // shrink with it.
    for (int64_t& time : due) time /= 2;
    const auto from_first = [](std::vector<int64_t> times) {
        // Goes from the back, so that the first time is still unchanged when the others are
        // measured against it. From the front it would become 0 at once, and the rest would stay
        // as they were.
        for (int64_t& time : std::views::reverse(times)) time -= times.front();
        return times;
    };
    EXPECT_EQ(from_first(shown), from_first(due));
    media_channel_destroy(*player, nullptr);
}

/// The rate that the page gives the file holds; the one that a sender's link could carry is not the file's to follow.
TEST_F(file_channels, a_byte_rate_holds_pictures_back_and_no_link_changes_it) {
    const coded_clip clip({.audio = false});
    ASSERT_EQ(mp4_file_destroy(record(file, clip)), 0);
    test_clock clock;
    // 8 kbit/s is 1,000 bytes a second, so after the first picture the next one is held back, and
    // the clock does not move either.
    play(file, "video.init_kbps=8");
    ASSERT_TRUE(wait_for_pictures(1));
    for (const char* rate : {"kbps=0", "kbps=100000"}) {
        ask("mbw", rate);
        EXPECT_EQ(ask("query", "", "kbps"), 8) << rate;
        // Still waiting with picture 2: a higher rate, if it were followed, would have let it go.
        EXPECT_EQ(ask("query", "", "seg.frame_seq"), 2) << rate;
    }
    media_channel_destroy(*player, nullptr);
}

TEST_F(file_channels, steps_go_one_picture_forward_or_back_to_a_key_picture) {
    const coded_clip clip;
    ASSERT_EQ(mp4_file_destroy(record(file, clip)), 0);
    play(file, "pause=1");
    // Nothing lies before the start, so a step back is refused.
    EXPECT_EQ(ask("play", "flag=-1", "result"), -1);
    // With this type the position is a picture's number, counted from 1: number 20 is index 19,
    // the first one that the steps show.
    ask("seek", "pos=20\ntype=0");
    std::vector<byte_vector> expected;
    // Forward goes to the next picture. Back goes to the last key picture before the one shown,
    // never to that one itself: from 20, a key picture, to 10, from 11 to 10, and from 10 to 0.
    for (const auto& [flag, index] : {std::pair{"1", 19}, {"1", 20}, {"-1", 10}, {"1", 11}, {"-1", 10}, {"-1", 0}}) {
        ask("play", std::string("flag=") + flag);
        expected.push_back(clip.video.pictures[index].data);
        ASSERT_TRUE(wait_for_pictures(expected.size()));
        // A step ends with the player paused again. The next one is sent only after that, so that
        // two steps do not run into each other.
        ASSERT_TRUE(wait_until([&] { return ask("query", "", "pause") == 1; }));
    }
    EXPECT_EQ(data_of(pictures_of(sink)), expected);
    EXPECT_THAT(sink.samples("audio"), IsEmpty());
}

TEST_F(file_channels, seeks_cross_segments_stay_paused_and_reopen_a_finished_list) {
    const coded_clip clip({.seconds = 3});
    ASSERT_EQ(mp4_file_destroy(record(file, clip)), 0);
    std::filesystem::copy(file, scratch / "b.mp4");
    // The times in the list are 0 to 3 s for a.mp4, 3 to 6 s for a file that does not exist, and 6
    // to 9 s for b.mp4.
    write_file(scratch / "x.m3u8",
               "#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2015-11-27T10:00:00\n"
               "#EXTINF:3,\na.mp4\n#EXTINF:3,\nmissing.mp4\n#EXTINF:3,\nb.mp4\n");
    play(scratch / "x.m3u8", at_full_speed);
    ASSERT_TRUE(wait_for_end());
    // The list has already played to its end, so the seeks that follow have to open its segments
    // again.
    ask("pause");
    // The sound resumes with the key picture at 800 ms, not at the whole second before it.
    EXPECT_EQ(ask("seek", "pos=1999", "seg.audio.time_ms"), 12 * sound_ms);

    // A position is rounded down to the whole second and then to the key picture before it: 1,999
    // gives 1,000, then 800, which is picture 21. Type 3 stays at 1,000 ms, picture 26. The long
    // time is 7.5 s after the list's start, so 1.5 s into b.mp4 and again picture 21; one before
    // the start gives picture 1. Past the end or with an unknown type the answer is -1, in the
    // segment that cannot be opened -2.
    const std::tuple<std::string, int, std::string, int> cases[] = {
        {"pos=8999", 0, "b.mp4", 51}, {"pos=1999", 0, "a.mp4", 21},           {"pos=1999\ntype=3", 0, "a.mp4", 26},
        {"time=5", 0, "a.mp4", 1},    {"time=1448618407500", 0, "b.mp4", 21}, {"pos=9000", -1, "", 0},
        {"pos=4000", -2, "", 0},      {"pos=6000\ntype=9", -1, "", 0}};
    for (const auto& [request, result, url, sample_no] : cases) {
        const media_params answer = ask("seek", request);
        EXPECT_EQ(media_params_get_int(answer, "result"), result) << request;
        EXPECT_EQ(media_params_get(answer, "seg.url").value_or(""), url) << request;
        EXPECT_EQ(media_params_get_int(answer, "seg.video.sample_no"), sample_no) << request;
        EXPECT_EQ(ask("query", "", "pause"), 1) << request;
    }
    ask("play");
    ASSERT_TRUE(wait_for_end(2));
    const std::vector<byte_vector> got = data_of(pictures_of(sink));
    // The first play gave 2 × 75 pictures. The second starts where the last seek that succeeded
    // went, picture 21 of b.mp4, so the refused ones after it have moved nothing.
    EXPECT_EQ(std::vector(got.begin() + 150, got.end()), pictures_of(clip, 20));
}

TEST_F(file_channels, cut_and_foreign_segments_do_not_stall_a_list) {
    const coded_clip clip({.seconds = 1});
    ASSERT_EQ(mp4_file_destroy(record(file, clip, {.reserve = 2000})), 0);
    const std::string whole = read_file(file);
    // The last third is cut off, as when a recording is broken off in the middle.
    write_file(scratch / "cut.mp4", whole.substr(0, whole.size() * 2 / 3));
    make_clip(scratch / "other.mp4", {.seconds = 0.2, .width = 160});
    write_file(scratch / "x.m3u8", "#EXTM3U\nx.m3u8\ncut.mp4\nother.mp4\na.mp4");
    play(scratch / "x.m3u8", at_full_speed + "\nend.exit=1");
    ASSERT_TRUE(wait_for_end());
    // The list names itself, which is no segment, and then plays another size as well.
    EXPECT_THAT(notices("seg.skipped", "seg.url"), ElementsAre("x.m3u8"));
    EXPECT_THAT(notices("seg.skipped", "seg.skipped"), ElementsAre("1"));
    EXPECT_THAT(notices("seg.start", "seg.url"), ElementsAre("cut.mp4", "other.mp4", "a.mp4"));
    // The whole file gives 25 pictures and the foreign one 5. The bounds say that the cut file
    // gave some of its 25, but not all.
    EXPECT_THAT(pictures_of(sink).size(), testing::AllOf(testing::Gt(25u + 5), testing::Lt(50u + 5)));

    write_file(scratch / "empty.m3u8", "#EXTM3U");
    // A player is not created at all for a URL without a path, a list without segments or a file
    // that does not exist.
    for (const std::string& src : {std::string("file://"), scratch / "empty.m3u8", scratch / "none.mp4"}) {
        EXPECT_FALSE(graph.create("mp4_read", "src=" + src)) << src;
    }
}

TEST_F(file_channels, a_list_of_many_missing_segments_is_said_once_a_second_on_its_way_to_one_that_plays) {
    ASSERT_EQ(mp4_file_destroy(record(file, coded_clip({.seconds = 0.4}))), 0);
    std::string gaps = "#EXTM3U\n";
    for (int i = 0; i < 20000; ++i) gaps += "missing" + std::to_string(i) + ".mp4\n";
    write_file(scratch / "gaps.m3u8", gaps + "a.mp4");
    // Taken before the player is created, since it may begin to skip segments at once.
    const auto began = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    play(scratch / "gaps.m3u8", at_full_speed + "\nend.exit=1");
    const bool ended = wait_for_end();
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    // Rounded up, so that a run of less than a second counts as one and is allowed its two lines.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_THAT(notices("seg.start", "seg.url"), ElementsAre("a.mp4"));
    // The 20,000 gaps are told in one notice that carries their number, not in one notice each.
    EXPECT_THAT(notices("seg.skipped", "seg.skipped"), ElementsAre("20000"));
    EXPECT_LE(std::ranges::count(logged, '\n'), 2 * seconds) << logged;
}

TEST_F(file_channels, a_notice_may_seek_pause_and_destroy_its_channel) {
    record_through("mp4_write", list, coded_clip({.seconds = 3}));
    // The handler keeps its own count between calls. The first finished segment is played again by
    // the seek, which makes 60 pictures when it ends for the second time; the pause then holds the
    // next one. After play that segment brings the total to 90, and its end destroys the channel
    // from within its own notice.
    on_event = [finished = 0](media_channel& channel, const ctx_event& event) mutable {
        if (event.sub != "notify.seg.finished") return 0;
        const media_event_gap gap(event);
        switch (++finished) {
            case 1: return send_ctrl(channel, "seek", "pos=0");
            case 2: return send_ctrl(channel, "pause");
            default: return media_channel_destroy(channel, nullptr);
        }
    };
    play(list, at_full_speed);
    ASSERT_TRUE(graph.wait_for_event("mp4_read", "ctrl.notify.seg.start", 2));
    EXPECT_EQ(ask("query", "", "pause"), 1);
    EXPECT_EQ(pictures_of(sink).size(), 60u);
    ask("play");
    // Dead is not enough: the channel's own users must have let go of it too, until the test's
    // reference is the only one left.
    ASSERT_TRUE(wait_until([&] { return !player->alive() && player->use_count() == 1; }));
    EXPECT_EQ(pictures_of(sink).size(), 90u);
}

TEST_F(file_channels, controls_and_destruction_may_come_at_any_moment) {
    const coded_clip clip({.seconds = 3});
    record_through("mp4_write", list, clip);
    const std::pair<const char*, const char*> controls[] = {
        {"seek", "pos=2000"},      {"play", "flag=1"},  {"seek", "pos=0"}, {"play", ""}, {"query", ""},
        {"speed", "value=900000"}, {"play", "flag=-1"}, {"pause", ""},     {"play", ""}};
    for (size_t round = 0; round < 12; ++round) {
        const bool mp4 = round % 4 != 0;
        play(mp4 ? list : clip.h264_file(), at_full_speed, mp4 ? "mp4_read" : "h264file_read");
        // The thread has a reference of its own, so the channel stays valid for its controls, also
        // after it has been destroyed. The loop ends when the channel is no longer alive.
        const std::jthread controller([&, channel = player] {
            // Each round begins at another place in the table, so the controls meet the start of a
            // play in different orders.
            for (size_t i = round; channel->alive(); ++i) {
                const auto& [name, params] = controls[i % std::size(controls)];
                send_ctrl(*channel, name, params);
                // Waits of 0 to just under 2 ms that change from control to control, so that they
                // fall at different moments of the reader's work.
                std::this_thread::sleep_for(std::chrono::microseconds(i * 370 % 2000));
            }
        });
        // Twenty more samples have to come while the controls rain down: a reader that stalled
        // would be found here, not just one that crashed.
        EXPECT_TRUE(sink.wait_for_samples(sink.samples().size() + 20));
        // Destroyed while the other thread is still sending. That thread is joined at the end of
        // the round, before the next player is made.
        media_channel_destroy(*player, nullptr);
    }
}

TEST_F(file_channels, a_file_url_in_any_of_its_usual_forms_names_the_same_file) {
    const coded_clip clip({.seconds = 0.4});
    for (const std::string& url : {"FILE:" + file, "file://localhost" + file, "File://" + file}) {
        // Removed each time, so that the file's existence afterwards proves that this form of the
        // URL led to it.
        std::filesystem::remove(file);
        const auto writer = graph.create("mp4_write", "name=in\nsrc=" + url);
        clip_sources(graph, clip).write_all();
        media_channel_destroy(*writer, nullptr);
        ASSERT_TRUE(std::filesystem::exists(file)) << url;
        EXPECT_EQ(picture_hashes(file), picture_hashes(clip.h264_file())) << url;
    }
    player = graph.create("mp4_read", "name=out\n" + at_full_speed + "\nsrc=file:" + file);
    ASSERT_TRUE(player);
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(data_of(pictures_of(sink)), pictures_of(clip));
}

TEST_F(file_channels, a_raw_recording_decodes_and_plays_back_through_a_small_ring) {
    const coded_clip clip({.seconds = 1, .audio = false});
    const auto writer = graph.create("h264file_write", "name=in\nsrc=file://" + raw);
    const clip_sources sources(graph, clip);
    byte_vector sets;
    for (const byte_vector& set : {clip.video.sps, clip.video.pps}) byte_writer(sets).be32(set.size()).put(set);
    // Parameter sets alone are a valid sample, even though no picture comes with them.
    EXPECT_EQ(sources.video.write(sets), 0);
    sources.write_all();
    // The first is too short for a length field, and the second claims 9 bytes and has 1. Both are
    // refused, and the equal hashes below show that nothing of them got into the file.
    for (const char* bad : {"00 00 01", "00 00 00 09 41"}) EXPECT_EQ(sources.video.write(hex(bad)), -1);
    media_channel_destroy(*writer, nullptr);
    EXPECT_EQ(picture_hashes(raw), picture_hashes(clip.h264_file()));

    // The stream's own timing holds over the parameter.
    play(raw, "fps=1000\nbuffer_size=12000", "h264file_read");
    ASSERT_TRUE(wait_for_pictures(25));
    EXPECT_EQ(data_of(pictures_of(sink)), pictures_of(clip));
    EXPECT_TRUE(pictures_of(sink)[0]->is_key());
    EXPECT_FALSE(pictures_of(sink)[1]->is_key());
    // The format block has the 25 a second that the stream states, not the 1,000 of the parameter.
    EXPECT_EQ(video_h264_fmt::read(sink.samples()[0]->type().format),
              (video_h264_fmt{.fps = 25, .sps = clip.video.sps, .pps = clip.video.pps}));

    write_file(scratch / "noise.264", text_of(random_bytes(1000)));
    // No source, a file without H.264 in it, a file that this test never made, and a negative
    // buffer size.
    for (const std::string& params :
         {std::string(), "src=" + scratch / "noise.264", "src=" + file, "buffer_size=-1\nsrc=" + raw}) {
        EXPECT_FALSE(graph.create("h264file_read", params)) << params;
    }
}

TEST_F(file_channels, a_raw_stream_plays_at_the_rate_that_it_states_with_a_picture_every_frame) {
    for (const int fps : {30, 60}) {
        const std::string path = scratch / ("clip" + std::to_string(fps) + ".h264");
        make_clip(path, {.seconds = 2, .fps = fps, .audio = false});
        // Each rate gets a name and a sink of its own, so the second stream's pictures are not
        // counted with the first's.
        test_sink out(graph, "name=raw" + std::to_string(fps));
        const auto start = std::chrono::steady_clock::now();
        const auto reader = graph.create("h264file_read", "name=raw" + std::to_string(fps) + "\nfps=25\nsrc=" + path);
        ASSERT_TRUE(reader);
        const size_t count = static_cast<size_t>(2 * fps);
        ASSERT_TRUE(wait_until([&] { return pictures_of(out).size() >= count; })) << fps;
        const double played_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // At 25 a second they would take 2.4 s or more.
        EXPECT_GT(played_s, 1.8) << fps;
        EXPECT_LT(played_s, 2.25) << fps;

        const std::vector<sample_ref> pictures = pictures_of(out);
        EXPECT_EQ(video_h264_fmt::read(pictures[0]->type().format)->fps, static_cast<uint32_t>(fps));
        for (size_t i = 1; i < pictures.size(); ++i) {
            // Measured from the first picture each time, so a frame length rounded to 33 ms would
            // show: after 59 pictures it would be 20 ms behind.
            const double expected = pictures[0]->time_stamp + i * 1000.0 / fps;
            EXPECT_NEAR(pictures[i]->time_stamp, expected, 1) << fps << " at " << i;
        }
        media_channel_destroy(*reader, nullptr);
    }
}

TEST_F(file_channels, a_raw_recording_into_a_pipe_is_refused_at_once) {
    const std::string pipe = scratch / "pipe.h264";
    // Opening a pipe for writing normally waits until somebody reads from it. The writer must
    // refuse the path instead of hanging there.
    EXPECT_TRUE(
        opens_of_a_pipe_return(pipe, [&] { EXPECT_FALSE(graph.create("h264file_write", "src=file://" + pipe)); }));
}

TEST_F(file_channels, a_raw_recording_decodes_when_only_the_format_block_has_the_parameter_sets) {
    const coded_clip clip({.seconds = 1, .audio = false});
    record_through("h264file_write", raw, clip);
    EXPECT_EQ(picture_hashes(raw), picture_hashes(clip.h264_file()));
}

TEST_F(file_channels, a_raw_recording_that_joins_late_begins_at_a_key_picture) {
    const coded_clip clip({.seconds = 1, .audio = false});
    // Picture 3 lies between key pictures, and the next one is number 10 of the clip, counted from
    // 0. What comes before it could not be decoded and must be left out.
    record_raw(clip, 3);
    EXPECT_EQ(ffmpeg("-i " + raw + " -f null -"), "");
    const std::vector<std::string> written = picture_hashes(raw);
    // Fewer than were sent, so some were dropped, and the run check below shows that they were
    // dropped at the start or the end and not in between.
    EXPECT_THAT(written, testing::SizeIs(testing::Lt(clip.video.pictures.size() - 3)));
    EXPECT_TRUE(is_run_of(written, picture_hashes(clip.h264_file())));
}

TEST_F(file_channels, a_raw_recording_that_stops_before_a_new_key_picture_ends_with_a_whole_picture) {
    const coded_clip clip({.seconds = 1, .audio = false});
    // A new segment's parameter sets, whose key picture never comes.
    byte_vector parameter_sets;
    for (const byte_vector& set : {clip.video.sps, clip.video.pps}) {
        byte_writer(parameter_sets).be32(static_cast<uint32_t>(set.size())).put(set);
    }
    // The sets are taken with a result of 0, yet the file has to end with the last picture, as if
    // they had not come.
    record_raw(clip, 0, parameter_sets);
    EXPECT_EQ(ffmpeg("-i " + raw + " -f null -"), "");
    EXPECT_EQ(picture_hashes(raw), picture_hashes(clip.h264_file()));
}

TEST_F(file_channels, pushed_raw_bytes_are_stepped_and_paced) {
    const coded_clip clip({.seconds = 1, .audio = false});
    write_h264(raw, clip.video);
    const std::string stream = read_file(raw);
    test_clock clock;
    media_params params = media_params_create("name=out\npause=1\nfps=0");
    // The first 200 bytes let the reader know the stream without a source path. They are set apart
    // from the text above, since raw bytes may hold a line feed, which separates parameters there.
    media_params_set(params, "header", stream.substr(0, 200));
    player =
        media_channel_create(*media_search_channel_class(graph.module(), nullptr, "h264file_read"), &params, nullptr);
    ASSERT_TRUE(player);
    const auto push = [&](const std::string& bytes) {
        // The length given is far beyond the bytes that are attached, and the push must succeed
        // without reading past them.
        media_params attached = media_params_create("attach.len=99999999");
        media_params_set(attached, "attach.data", bytes);
        return media_channel_ctrl(*player, "sample_write", player.get(), nullptr, &attached, nullptr);
    };
    EXPECT_EQ(push(stream), 0);
    // Half a megabyte at once is more than the reader takes. It is refused as a whole, and the
    // pictures compared below show that it did not disturb the stream.
    EXPECT_EQ(push(std::string(0x80000, 'x')), -1);

    ask("play", "flag=1");
    // One step gives one picture and then pauses again, which leaves nine to come by the clock.
    ASSERT_TRUE(sink.wait_for_samples(1));
    EXPECT_EQ(ask("query", "", "pause"), 1);
    ask("play");
    clock.advance_ms(390);
    ASSERT_TRUE(wait_for_pictures(10));
    // Ten pictures of 40 ms have gone out. The passed time counts them whole, so it is ahead of
    // the 390 ms on the clock.
    EXPECT_EQ(ask("query", "", "passed_time"), 400);
    ask("speed", "value=2000");
    clock.advance_ms(90);
    // At double speed the pictures are 20 ms apart, so 90 ms are enough for five more.
    ASSERT_TRUE(wait_for_pictures(15));
    EXPECT_EQ(ask("query", "", "frame_seq"), 15);
    // The coded height: 180 lines take 12 rows of 16-line macroblocks, and the cropping is not
    // applied.
    EXPECT_EQ(ask("query", "", "height"), 192);
    EXPECT_EQ(data_of(pictures_of(sink)), pictures_of(clip, 0, 15));
    // The pictures that one pass caught up on were stamped ahead of the clock, and the faster ones come after them.
    EXPECT_TRUE(rises(pictures_of(sink)));
    media_channel_destroy(*player, nullptr);
}

TEST(annex_b_ring, junk_empty_and_oversized_units_are_skipped_however_the_bytes_arrive) {
    // Two bytes of junk, the unit 41 01, an empty unit, the unit 42 02 after a longer start code,
    // one of 40 bytes that cannot fit into the ring of 16, and at last 43 03.
    byte_vector stream = hex("ff ff 00 00 01 41 01 00 00 01 00 00 00 01 42 02 00 00 01");
    stream.insert(stream.end(), 40, 0x65);
    byte_writer(stream).put(hex("00 00 00 01 43 03"));
    // The pieces of 1 to 7 bytes split the start codes at different places, so the ring has to
    // recognize them across writes.
    for (size_t piece = 1; piece <= 7; ++piece) {
        annex_b_ring ring(16);
        std::vector<byte_vector> units;
        for (byte_span rest = stream; !rest.empty();) {
            const byte_span next = rest.first(std::min(piece, rest.size()));
            // A write that finds no room is refused, and the same piece is tried again after the
            // units below have been taken out and have made room.
            if (ring.write(next)) rest = rest.subspan(next.size());
            // No start code follows the last unit, so the ring must be told that the stream is
            // over before it gives that unit out.
            if (rest.empty()) ring.finish();
            while (const auto nal = ring.take_nal()) units.push_back(to_vector(*nal));
        }
        EXPECT_THAT(units, ElementsAre(hex("41 01"), hex("42 02"), hex("43 03"))) << piece;
    }
}

TEST(file_urls, a_page_is_told_once_that_its_recording_cannot_be_written) {
    const temp_dir scratch;
    write_file(scratch / "plain", "");
    const coded_clip clip({.seconds = 0.4});
    test_engine engine;
    const int32_t recorder = engine.create(coded_source, stream_of("file://" + scratch / "plain/a.mp4"));
    // The channel ends at the first sample, and the engine refuses the rest.
    EXPECT_ANY_THROW(feed(*engine, recorder, clip));
    EXPECT_EQ(engine.wait_for_event("close", {}, recorder).code, "file.create.failed");
    // One close for the whole failure, although several samples were sent after the channel had
    // ended.
    EXPECT_EQ(engine.events("close").size(), 1u);
}

TEST(file_urls, a_page_records_and_plays_and_plays_ffmpegs_file) {
    const temp_dir scratch;
    const coded_clip clip({.seconds = 1});
    test_engine engine;
    const int32_t recorder = engine.create(coded_source, stream_of("file://" + scratch / "ours.mp4"));
    feed(*engine, recorder, clip);
    engine.destroy(recorder);
    EXPECT_EQ(picture_hashes(scratch / "ours.mp4"), picture_hashes(clip.h264_file()));
    make_clip(scratch / "theirs.mp4", {.seconds = 1});

    for (const std::string& name : {scratch / "ours.mp4", scratch / "theirs.mp4"}) {
        const int32_t id = engine.create(stream_of("file://" + name), coded_destination);
        engine.wait_for_notice("notify.whole.finished", id);
        // The notice of the end does not say that the last sound packs have arrived as well, so
        // they are waited for by their number.
        engine.wait_for_packs(id, "audio", aac_frame_hashes(name).size());
        engine.save_h264(id, scratch / "got.h264");
        engine.save_aac(id, scratch / "got.aac");
        EXPECT_EQ(picture_hashes(scratch / "got.h264"), picture_hashes(name)) << name;
        EXPECT_EQ(aac_frame_hashes(scratch / "got.aac"), aac_frame_hashes(name)) << name;
    }
}

TEST(file_urls, a_page_hears_where_a_seek_went) {
    const temp_dir scratch;
    make_clip(scratch / "a.mp4", {.seconds = 2});
    test_engine engine;
    const int32_t id = engine.create("{url: 'file://" + scratch / "a.mp4" + "', pause: 1}", coded_destination);
    // A second, rounded down to the key picture before it, and the sound from there.
    const page_event answer = engine.ctrl(id, "seek", "{pos: '1000'}");
    EXPECT_EQ(answer.code, "succeed");
    // 800 ms is 20 pictures of 40 ms into the file, and numbers count from 1.
    EXPECT_EQ(answer.data("seg/seg.video/seg.video.sample_no"), "21");
    // The picture waits while the sound's lead-in, which its edit trims, plays.
    const int64_t lead_in_ms = -start_of(scratch / "a.mp4", "a").mediainfo_ms;
    EXPECT_EQ(answer.data("seg/seg.video/seg.video.time_ms"), std::to_string(800 + lead_in_ms));
    EXPECT_NE(answer.data("seg/seg.video/seg.video.file_offset"), "");
    EXPECT_NE(answer.data("seg/seg.audio/seg.audio.sample_no"), "");
    EXPECT_EQ(answer.data("whole/whole.path"), scratch / "a.mp4");
}

/// When the first picture brighter than grey appears, and the first sound louder than a whisper, in ms.
std::pair<double, double> flash_and_beep(const std::string& mp4_file, const temp_dir& scratch) {
    const auto probe = [&](const char* entries) {
        return run("ffprobe -v error -select_streams " + std::string(entries) + " -of csv=p=0 " + mp4_file);
    };
    // Passthrough keeps ffmpeg from repeating or dropping pictures, so the picture at index i
    // belongs to line i of the times below.
    ffmpeg("-i " + mp4_file + " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt gray " + scratch / "v.gray");
    const std::string pictures = read_file(scratch / "v.gray");
    const std::string time_lines = probe("v -show_entries frame=pts_time");
    const auto times = split(time_lines, "\n");
    const auto [width, height] = std::pair(320, 180);
    double flash = -1;
    for (size_t i = 0; i < times.size() && flash < 0; ++i) {
        // Grey pictures take one byte a pixel, so each has 57,600 bytes. The size is fixed here,
        // and the recording must have it. The place right after the last picture gives an empty
        // view, which is passed over.
        const std::string_view picture = std::string_view(pictures).substr(i * width * height, width * height);
        // The pictures are flat, so one pixel speaks for the whole.
        if (!picture.empty() && static_cast<uint8_t>(picture[picture.size() / 2]) > 128)
            flash = std::stod(std::string(times[i]));
    }

    ffmpeg("-i " + mp4_file + " -map 0:a -f s16le -ac 1 " + scratch / "a.raw");
    const std::string sound = read_file(scratch / "a.raw");
    const double start = std::stod(probe("a -show_entries stream=start_time"));
    double beep = -1;
    // The position is already past the sample just read, hence the -1: at byte 32,002 the index is
    // 16,000, which is 1 s at 16 kHz. The raw samples say nothing of when the track begins, so its
    // start is added.
    for (byte_reader in(bytes_of(sound)); !in.empty() && beep < 0;) {
        const auto value = static_cast<int16_t>(in.le16());
        if (std::abs(value) > 3000) beep = start + static_cast<double>(in.position() / 2 - 1) / 16000;
    }
    // What was not found stays at -1 and comes out as -1,000, so callers check for a negative time
    // before they compare.
    return {flash * 1000, beep * 1000};
}

TEST(file_urls, a_camera_and_microphone_recording_keeps_lips_in_sync) {
    const temp_dir scratch;
    const std::string name = scratch / "cam.mp4";
    {
        test_clock clock;  // the camera's frame rate holds back pictures that come faster
        test_engine engine;
        const int32_t recorder = engine.create(raw_source, stream_of("file://" + name));
        // Dark pictures and silence, and then at once a white picture and a beep.
        constexpr uint32_t flash_ms = 1000, block_ms = 20;
        // Sound goes in every 20 ms and a picture with every second block, which makes 50 pictures
        // in 2 s. Both turn from dark and silent to bright and loud in the same pass, at 1,000 ms.
        for (uint32_t ms = 0; ms < 2 * flash_ms; ms += block_ms) {
            if (ms % picture_ms == 0) {
                const byte_vector picture = flat_picture(320, 180, ms >= flash_ms ? 235 : 16);
                ASSERT_EQ(mec_write(*engine, picture_pack(recorder, picture, 320, 180, 7000 + ms)), 0);
            }
            // 16 samples of 2 bytes for each millisecond: 640 bytes of zeros make 20 ms of
            // silence.
            const byte_vector pcm = ms >= flash_ms ? tone(16 * block_ms, 0, 16000, 1000) : byte_vector(32 * block_ms);
            ASSERT_EQ(mec_write(*engine, pcm_pack(recorder, pcm, 7000 + ms)), 0);
            clock.advance_ms(block_ms);
        }
        // Ends the recorder while the engine and the clock are still there, so the file is
        // complete before the tools read it.
        engine.destroy(recorder);
    }
    const auto [flash, beep] = flash_and_beep(name, scratch);
    ASSERT_GE(flash, 0);
    ASSERT_GE(beep, 0);
    // The beep may be off by less than one sound frame, since sound is coded and placed in whole
    // frames.
    EXPECT_LT(std::abs(beep - flash), sound_ms) << "flash at " << flash << " ms, beep at " << beep << " ms";

    // The movie lasts as long as the picture, the longer track.
    const other_readers_verdict verdict = judge_by_other_readers(name);
    EXPECT_EQ(verdict.pictures, 50u);
    EXPECT_TRUE(verdict.none_unselected);
    EXPECT_EQ(verdict.streams, "video,320,180,1 audio,1");
    EXPECT_DOUBLE_EQ(verdict.duration_s, 2.0);
    EXPECT_EQ(verdict.mediainfo_disabled, 0u);
    EXPECT_DOUBLE_EQ(verdict.mediainfo_duration_s, 2.0);
}

}  // namespace
}  // namespace jme::test

// A whole engine in each of its four RTSP roles, against ffmpeg and GStreamer.
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ranges>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "jcore/net/net_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "scripted_peer.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme {
namespace {

using namespace test;
using hashes = std::vector<std::string>;
using testing::HasSubstr;
using testing::Not;

constexpr size_t pictures_wanted = 15;
constexpr size_t frames_wanted = 20;

/// Several slices in a picture, and a rate that is no whole number of samples in a millisecond.
clip_options awkward_clip(double seconds) {
    return {.seconds = seconds, .sample_rate = 44100, .channels = 2, .extra = "-slices 3"};
}

/// What a receiver must have: an unbroken run of a clip that may be played round and round.
void expect_run_of(const hashes& got, const hashes& clip, size_t at_least) {
    hashes rounds;
    while (rounds.size() < got.size() + clip.size()) rounds.insert(rounds.end(), clip.begin(), clip.end());
    EXPECT_GE(got.size(), at_least);
    EXPECT_TRUE(is_run_of(got, rounds));
}

/// An ffmpeg that receives a while and keeps what it got as it is.
class ffmpeg_receiver {
public:
    explicit ffmpeg_receiver(const std::string& input)
        : program_(format("exec ffmpeg -nostdin -v warning -fpsprobesize 0 %s "
                          "-map 0:v -c copy -frames:v %zu %s -map 0:a -c copy -frames:a %zu %s",
                          input.c_str(), pictures_wanted, (scratch_ / "got.nut").c_str(), frames_wanted,
                          (scratch_ / "got.aac").c_str())) {}

    void expect_clip(const hashes& pictures, const hashes& frames) {
        ASSERT_EQ(program_.wait(), 0) << program_.output();
        expect_run_of(picture_hashes(scratch_ / "got.nut"), pictures, pictures_wanted);
        expect_run_of(aac_frame_hashes(scratch_ / "got.aac"), frames, frames_wanted);
    }

private:
    temp_dir scratch_;
    peer program_;
};

/// Of each stream of a file, pictures and then sound, the time in seconds of each frame by its hash. Pictures are
/// decoded, so that any packing of the same picture has the same hash.
std::vector<std::map<std::string, double>> frame_times(const std::string& name) {
    const temp_dir scratch;
    ffmpeg("-i " + name + " -map 0:v:0 -map 0:a:0 -fps_mode passthrough -autoscale 0 -pix_fmt yuv420p -c:a copy " +
           "-f framemd5 " + scratch / "hashes");
    std::vector<std::map<std::string, double>> times(2);
    std::vector<double> units(2);
    const std::string table = read_file(scratch / "hashes");
    for (const std::string_view line : split(table, "\n")) {
        const auto fields = split(line, line.starts_with("#tb ") ? " :/" : ", ");
        if (line.starts_with("#tb ")) {
            units.at(*parse_unsigned<size_t>(fields[1])) =
                static_cast<double>(*parse_unsigned<uint64_t>(fields[2])) / *parse_unsigned<uint64_t>(fields[3]);
        } else if (!line.starts_with('#') && fields.size() > 5) {
            const size_t stream = *parse_unsigned<size_t>(fields[0]);
            times.at(stream).emplace(fields[5], static_cast<double>(*str_to_int64(fields[2])) * units[stream]);
        }
    }
    return times;
}

/// How much later than in `source` the frames of `got` come, for each stream: the median, since a player may place
/// the first picture before it has heard how the tracks relate.
std::vector<double> delays(const std::string& got, const std::string& source) {
    const auto got_times = frame_times(got), source_times = frame_times(source);
    std::vector<double> found;
    for (size_t stream = 0; stream < 2; ++stream) {
        std::vector<double> each;
        for (const auto& [hash, time] : got_times[stream]) {
            const auto there = source_times[stream].find(hash);
            if (there != source_times[stream].end()) each.push_back(time - there->second);
        }
        EXPECT_GE(each.size(), 10u) << "stream " << stream << " has too little of the source";
        std::ranges::sort(each);
        found.push_back(each.empty() ? 0 : each[each.size() / 2]);
    }
    return found;
}

/// How far, in seconds, sound strays from the pictures beside it in `got`, against `source`. The first frame of each
/// stream is passed over: a recording may stretch it to begin the track.
double largest_sync_error(const std::string& got, const std::string& source) {
    const auto got_times = frame_times(got), source_times = frame_times(source);
    std::vector<std::vector<std::pair<double, double>>> delays(2);  // the time in `got`, and how late that is
    for (size_t stream = 0; stream < 2; ++stream) {
        for (const auto& [hash, time] : got_times[stream]) {
            const auto there = source_times[stream].find(hash);
            if (there != source_times[stream].end()) delays[stream].emplace_back(time, time - there->second);
        }
        std::ranges::sort(delays[stream]);
        if (!delays[stream].empty()) delays[stream].erase(delays[stream].begin());
    }
    EXPECT_GE(delays[0].size(), 25u) << "too few pictures of the source";
    EXPECT_GE(delays[1].size(), 40u) << "too few sounds of the source";
    double largest = 0;
    for (const auto& [time, late] : delays[1]) {
        if (delays[0].empty()) break;
        auto beside = std::ranges::lower_bound(delays[0], std::pair(time, -1e9));
        if (beside == delays[0].end() ||
            (beside != delays[0].begin() && beside->first - time > time - std::prev(beside)->first)) {
            --beside;
        }
        largest = std::max(largest, std::abs(late - beside->second));
    }
    return largest;
}

class rtsp_peers : public testing::TestWithParam<const char*> {
protected:
    static constexpr char served[] = R"(name: "/live/cam", keep: 1)";

    std::string url(const char* scheme, uint16_t to) const { return format("%s://127.0.0.1:%d/live/cam", scheme, to); }
    std::string ffmpeg_url() const { return format("-rtsp_transport %s ", GetParam()) + url("rtsp", port); }
    const char* our_scheme() const { return std::string_view(GetParam()) == "tcp" ? "trtsp" : "rtsp"; }

    peer ffmpeg_recorder() const {
        make_clip(flv, awkward_clip(1.2));
        return peer("exec ffmpeg -nostdin -v warning -re -stream_loop -1 -i " + flv + " -c copy -f rtsp " +
                    ffmpeg_url());
    }

    /// Judges the packs of a channel against the FLV clip.
    void expect_received(int32_t id) {
        const auto pictures = engine.wait_for_packs(id, "video", pictures_wanted);
        const auto frames = engine.wait_for_packs(id, "audio", frames_wanted);
        engine.save_h264(id, scratch / "got.h264");
        engine.save_aac(id, scratch / "got.aac");
        expect_run_of(picture_hashes(scratch / "got.h264"), picture_hashes(flv), pictures_wanted);
        expect_run_of(aac_frame_hashes(scratch / "got.aac"), aac_frame_hashes(flv), frames_wanted);

        EXPECT_TRUE(pictures[0].key && !pictures[1].key && pictures[10].key);
        EXPECT_NEAR(tick_diff(pictures[14].time_stamp, pictures[4].time_stamp), 10 * 40, 2);
        EXPECT_NEAR(tick_diff(frames[19].time_stamp, frames[4].time_stamp), 15 * 1024 / 44.1, 3);
        EXPECT_NEAR(tick_diff(frames[0].time_stamp, pictures[0].time_stamp), 0, 20'000) << "tracks are not aligned";
    }

    const temp_dir scratch;
    const std::string flv = scratch / "clip.flv";
    const uint16_t port = free_port();
    const uint16_t other_port = free_port();
    const uint16_t rtmp_port = free_port();
    test_engine engine{{.host = format(R"({canvas: {type: "none"},
                                          module: {rtsp: {net: {port: %d}}, rtmp: {net: {port: %d}}}})",
                                       port, rtmp_port),
                        .page = R"({vhosts: [{name: "/live", type: "all"}]})"}};
};

class rtsp_players : public rtsp_peers {};

/// The finding was over UDP, and that is how VLC is usually played.
class rtsp_vlc : public rtsp_peers {};

TEST_P(rtsp_players, ffmpeg_plays_from_us) {
    const coded_clip clip(awkward_clip(1.2));
    const live_feed feed(*engine, engine.create(coded_source, "", served), clip);
    ffmpeg_receiver("-rtsp_transport " + std::string(GetParam()) + " -i " + url("rtsp", port))
        .expect_clip(picture_hashes(clip.h264_file()), aac_frame_hashes(clip.aac_file()));
}

TEST_P(rtsp_players, forty_idle_connections_keep_out_neither_a_player_nor_our_own_client) {
    std::vector<os::socket> idle;
    while (idle.size() < 40) idle.push_back(netx_connect_by_addr({loopback_ip, port}));
    const coded_clip clip(awkward_clip(1.2));
    const live_feed feed(*engine, engine.create(coded_source, "", served), clip);
    ffmpeg_receiver("-rtsp_transport " + std::string(GetParam()) + " -i " + url("rtsp", port))
        .expect_clip(picture_hashes(clip.h264_file()), aac_frame_hashes(clip.aac_file()));
    const int32_t own = engine.create(stream_of(url("rtsp", port)), coded_destination);
    EXPECT_GT(own, 0);
    engine.wait_for_packs(own, "video", 1);
}

TEST_P(rtsp_peers, ffmpeg_records_to_us) {
    const int32_t id = engine.create("", coded_destination, served);
    const peer recorder = ffmpeg_recorder();
    expect_received(id);
}

/// Received pictures show when their source shows them, and decode in an order that a recording can keep.
TEST_P(rtsp_peers, b_pictures_keep_their_display_times_into_a_recording) {
    make_clip(flv, {.seconds = 2, .width = 160, .height = 96, .b_pictures = 3, .audio = false});
    const auto relative = [](std::vector<int64_t> times) {
        for (int64_t& time : std::views::reverse(times)) time -= times.front();
        return times;
    };
    const std::vector<int64_t> shown = relative(presentation_times(flv));
    ASSERT_FALSE(std::ranges::is_sorted(shown)) << "the clip needs B pictures";

    const std::string recording = scratch / "recorded.mp4";
    const int32_t recorder = engine.create("", stream_of("file://" + recording), served);
    peer publisher("exec ffmpeg -nostdin -v warning -re -i " + flv + " -c copy -f rtsp " + ffmpeg_url());
    ASSERT_EQ(publisher.wait(), 0) << publisher.output();
    engine.wait_for_event("notify", "destroy", recorder);  // of the publisher's channel, when it has left
    engine.destroy(recorder);

    EXPECT_EQ(relative(presentation_times(recording)), shown);
    const std::vector<int64_t> decoded = decode_times(recording);
    EXPECT_TRUE(std::ranges::adjacent_find(decoded, std::greater_equal()) == decoded.end())
        << testing::PrintToString(decoded);
    EXPECT_THAT(ffmpeg("-i " + recording + " -c copy -f null -"), Not(HasSubstr("monoton")));
    EXPECT_EQ(picture_hashes(recording), picture_hashes(flv));
    const other_readers_verdict verdict = judge_by_other_readers(recording);
    EXPECT_EQ(verdict.pictures, shown.size()) << "GStreamer decodes every picture";
    EXPECT_EQ(verdict.mediainfo_disabled, 0u);
}

TEST_P(rtsp_peers, a_recorder_of_latm_sound_hears_that_we_do_not_take_it) {
    make_clip(flv, awkward_clip(1.2));
    engine.create("", coded_destination, served);
    peer recorder("exec ffmpeg -nostdin -v warning -re -i " + flv + " -c copy -rtpflags latm -f rtsp " + ffmpeg_url());
    EXPECT_NE(recorder.wait(), 0);
    EXPECT_THAT(recorder.output(), HasSubstr("415"));
}

TEST_P(rtsp_peers, we_record_to_ffmpeg) {
    const coded_clip clip(awkward_clip(1.2));
    ffmpeg_receiver receiver("-rtsp_flags listen -i " + url("rtsp", other_port));
    ASSERT_TRUE(wait_for_listener(other_port));
    const int32_t id = engine.create(coded_source, stream_of(url(our_scheme(), other_port)));
    const live_feed feed(*engine, id, clip);
    receiver.expect_clip(picture_hashes(clip.h264_file()), aac_frame_hashes(clip.aac_file()));
    engine.wait_for_event("close", {}, id);
}

TEST_P(rtsp_peers, we_play_from_gstreamer_and_keep_the_password_to_ourselves) {
    make_clip(flv, awkward_clip(3));
    peer camera(format("exec /usr/bin/python3 %s %d %s %s", source_path("tests/rtsp/camera.py").c_str(), other_port,
                       flv.c_str(), GetParam()));
    ASSERT_TRUE(wait_for_listener(other_port)) << camera.output();
    const auto play = [&](const char* password) {
        return mec_chl_create(*engine, format(R"({src: [{url: "%s://me:%s@127.0.0.1:%d/cam"}], dst: [%s]})",
                                              our_scheme(), password, other_port, coded_destination.data()));
    };

    testing::internal::CaptureStdout();
    engine.ctrl(0, "debug.printf_ex.level.set", "{level: 6}");
    // The page is told why.
    if (const int32_t refused = play("s3cret-not"); refused > 0) {
        EXPECT_EQ(engine.wait_for_event("close", {}, refused).code, "rtsp.unauthorized");
    }
    const int32_t id = play("s3cret");
    engine.wait_for_packs(id, "video", 1);
    engine.ctrl(0, "debug.media.dump");
    engine.ctrl(0, "debug.printf_ex.level.set", "{level: 2}");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("401 Unauthorized"));
    EXPECT_THAT(log, HasSubstr("me:***@"));
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));

    expect_received(id);
    EXPECT_TRUE(camera.wait_for_output("kept alive")) << camera.output();
}

TEST_P(rtsp_peers, an_rtsp_url_plays_a_camera_that_takes_only_one_transport) {
    make_clip(flv, awkward_clip(3));
    peer camera(format("exec /usr/bin/python3 %s %d %s %s", source_path("tests/rtsp/camera.py").c_str(), other_port,
                       flv.c_str(), GetParam()));
    ASSERT_TRUE(wait_for_listener(other_port)) << camera.output();
    const int32_t id =
        mec_chl_create(*engine, format(R"({src: [{url: "rtsp://me:s3cret@127.0.0.1:%d/cam"}], dst: [%s]})", other_port,
                                       coded_destination.data()));
    expect_received(id);
}

TEST_P(rtsp_peers, a_player_keeps_the_step_between_sound_and_picture_that_a_recorder_gave) {
    // The sound comes 0.4 s after the picture of the same moment.
    make_clip(flv, awkward_clip(4));
    const int32_t id = engine.create("", coded_destination, served);
    const peer recorder("exec ffmpeg -nostdin -v warning -re -i " + flv + " -itsoffset 0.4 -re -i " + flv +
                        " -map 0:v -map 1:a -c copy -f rtsp " + ffmpeg_url());
    engine.wait_for_packs(id, "audio", 1);
    peer player(
        format("exec ffmpeg -nostdin -v warning -rtsp_transport %s -i %s -map 0:v -map 0:a -c copy "
               "-frames:v 40 %s",
               GetParam(), url("rtsp", port).c_str(), (scratch / "got.nut").c_str()));
    ASSERT_EQ(player.wait(), 0) << player.output();
    const auto delay = delays(scratch / "got.nut", flv);
    EXPECT_NEAR(delay.at(1) - 0.4, delay.at(0), 0.04) << "picture " << delay[0] << " s, sound " << delay[1] << " s";
}

/// Sound and picture of one moment stay together from a foreign camera into our recording, from its first second on:
/// the camera starts its tracks at random RTP times, reorders its pictures and reports late.
TEST_P(rtsp_peers, a_recording_from_a_camera_keeps_sound_with_its_pictures) {
    make_clip(flv, {.seconds = 6, .key_interval = 25, .b_pictures = 2, .sample_rate = 44100});
    const std::string recording = scratch / "recorded.mp4";
    for (int tries = 1;; ++tries) {
        peer camera(format("exec /usr/bin/python3 %s %d %s %s", source_path("tests/rtsp/camera.py").c_str(), other_port,
                           flv.c_str(), GetParam()));
        ASSERT_TRUE(wait_for_listener(other_port)) << camera.output();
        const int32_t id = mec_chl_create(*engine, format(R"({src: [{url: "%s://me:s3cret@127.0.0.1:%d/cam"}],
                                                             dst: [{url: "file://%s"}]})",
                                                          our_scheme(), other_port, recording.c_str()));
        const std::string code = engine.wait_for_event("close", {}, id).code;
        // On a loaded machine the camera's server sometimes aborts as it answers PLAY; that run tells nothing of ours.
        const bool camera_aborted = code == "network.closed" && camera.wait(std::chrono::seconds(10)) &&
                                    camera.output().find("gst_rtsp_media_get_rates") != std::string::npos;
        if (camera_aborted && tries < 3) continue;
        ASSERT_EQ(code, "rtsp.stream.ended") << camera.output();
        break;
    }
    EXPECT_LE(largest_sync_error(recording, flv), 0.04);
}

/// VLC serving a file: its sender reports begin a few seconds in, and where they place the tracks is where the
/// arrival of their first packets did.
TEST_P(rtsp_vlc, a_recording_keeps_sound_with_its_pictures_when_its_reports_begin) {
    make_clip(flv, {.seconds = 12, .key_interval = 25, .b_pictures = 2, .sample_rate = 44100});
    std::filesystem::permissions(scratch.path(),
                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // It does not run as root, and needs no home of its own.
    const std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    peer vlc(format("HOME=/nonexistent exec %scvlc -q --play-and-exit %s --sout '#rtp{sdp=rtsp://127.0.0.1:%d/cam}'",
                    as_user.c_str(), flv.c_str(), other_port));
    ASSERT_TRUE(wait_for_listener(other_port)) << vlc.output();
    // It listens before it knows the file's streams, and until then refuses to describe them.
    ASSERT_TRUE(wait_until([&] {
        scripted_peer probe(netx_connect_by_addr({loopback_ip, other_port}), [] {});
        return probe.ask(format("DESCRIBE rtsp://127.0.0.1:%d/cam", other_port)).starts_with("RTSP/1.0 200");
    })) << vlc.output();
    const std::string recording = scratch / "recorded.mp4";
    const int32_t id = mec_chl_create(*engine, format(R"({src: [{url: "%s://127.0.0.1:%d/cam"}],
                                                         dst: [{url: "file://%s"}]})",
                                                      our_scheme(), other_port, recording.c_str()));
    engine.wait_for_event("close", {}, id);
    EXPECT_LE(largest_sync_error(recording, flv), 0.04);
}

/// A viewer that joins a relayed stream while the picture waits for its next key picture. With reordered pictures
/// ffmpeg starts each track at its first packet, whatever the reports say.
TEST_P(rtsp_peers, an_outside_viewer_of_a_relay_gets_sound_with_its_pictures) {
    make_clip(flv,
              {.seconds = 12, .fps = 30, .key_interval = 60, .b_pictures = 2, .sample_rate = 48000, .channels = 2});
    // As a server runs: the channel waits with a source of its own that stays idle.
    engine.create(R"({url: "data://", type: "video/h264"})", "", served);
    peer publisher("exec ffmpeg -nostdin -v warning -re -i " + flv + " -c copy -stats_period 0.1 -progress pipe:1 " +
                   "-f rtsp " + ffmpeg_url());
    // Between two key pictures, so that the picture waits for the next.
    ASSERT_TRUE(publisher.wait_for_output("out_time=00:00:03")) << publisher.output();
    const std::string got = scratch / "got.mp4";
    peer viewer(format("exec ffmpeg -nostdin -v warning -rtsp_transport %s -i %s -map 0:v -map 0:a -c copy -t 4 %s",
                       GetParam(), url("rtsp", port).c_str(), got.c_str()));
    ASSERT_EQ(viewer.wait(), 0) << viewer.output();
    EXPECT_LE(largest_sync_error(got, flv), 0.04);
}

TEST_P(rtsp_peers, one_engine_relays_to_rtsp_and_to_rtmp) {
    const int32_t id = engine.create("", coded_destination, served);
    const peer recorder = ffmpeg_recorder();
    engine.wait_for_packs(id, "video", 1);
    ffmpeg_receiver rtsp("-rtsp_transport " + std::string(GetParam()) + " -i " + url("rtsp", port));
    ffmpeg_receiver rtmp("-i " + url("rtmp", rtmp_port));
    const hashes pictures = picture_hashes(flv), frames = aac_frame_hashes(flv);
    rtsp.expect_clip(pictures, frames);
    rtmp.expect_clip(pictures, frames);
}

TEST(rtsp_served, a_channel_of_pictures_alone_is_described_at_its_first_picture_and_one_with_sound_waits_for_it) {
    const uint16_t port = free_port();
    test_engine engine{{.host = format(R"({canvas: {type: "none"}, module: {rtsp: {net: {port: %d}}}})", port),
                        .page = R"({vhosts: [{name: "/live", type: "out"}]})"}};
    const coded_clip clip({.seconds = 0.5});
    const int32_t pictures = engine.create(R"({url: "data://", type: "video/h264"})", "", "name: '/live/pictures'");
    const int32_t both = engine.create(coded_source, "", "name: '/live/both'");
    const struct {
        int32_t chl_id;
        const char* path;
        std::vector<mec_pack> packs;
        size_t described_at;
        bool audio;
    } cases[] = {
        {pictures, "/live/pictures", {clip.video_pack(pictures, 0), clip.video_pack(pictures, 1)}, 1, false},
        {both, "/live/both", {clip.video_pack(both, 0), clip.video_pack(both, 1), clip.audio_pack(both, 0)}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        scripted_peer player(netx_connect_by_addr({loopback_ip, port}), [] {});
        player.request(format("DESCRIBE rtsp://127.0.0.1:%d%s", port, c.path), "Accept: application/sdp\r\n");
        ASSERT_THAT(player.ask("OPTIONS *"), HasSubstr("Public"));
        size_t written = 0;
        for (const mec_pack& pack : c.packs) {
            ASSERT_EQ(mec_write(*engine, pack), 0);
            ++written;
            // A reply that has been given comes before that to the OPTIONS.
            if (player.ask("OPTIONS *").find("Public") == std::string::npos) break;
        }
        EXPECT_EQ(written, c.described_at);
        EXPECT_THAT(player.body(), HasSubstr("m=video"));
        EXPECT_EQ(player.body().find("m=audio") != std::string::npos, c.audio) << player.body();
    }
}

TEST(rtsp_served, a_cameras_stream_is_described_with_the_cameras_rate_and_a_level_that_takes_it) {
    const uint16_t port = free_port();
    test_engine engine{{.host = format(R"({canvas: {type: "none"}, module: {rtsp: {net: {port: %d}}}})", port),
                        .page = R"({vhosts: [{name: "/live", type: "out"}]})"}};
    for (const int fps : {10, 30}) {
        SCOPED_TRACE(fps);
        const std::string path = format("/live/%d", fps);
        const int32_t id = engine.create(format(R"({url: "data://", cam: {width: 640, height: 360, fps: %d}})", fps),
                                         "", "name: '" + path + "'");
        const live_feed feed(*engine, id, {.width = 640, .height = 360, .fps = fps, .audio = false});
        const std::string url = format("rtsp://127.0.0.1:%d%s", port, path.c_str());

        scripted_peer player(netx_connect_by_addr({loopback_ip, port}), [] {});
        player.ask("DESCRIBE " + url, "Accept: application/sdp\r\n");
        const std::string sdp = player.body();
        EXPECT_THAT(sdp, HasSubstr(format("a=framerate:%d\r\n", fps)));
        // The last byte of "profile-level-id=42C01E" is the level.
        const size_t at = sdp.find("profile-level-id=");
        ASSERT_NE(at, std::string::npos) << sdp;
        const int level = static_cast<int>(std::stoul(sdp.substr(at + 17 + 4, 2), nullptr, 16));
        EXPECT_TRUE(h264_level_fits(level, 640, 360, fps)) << sdp;

        // ffmpeg reads the rate from the SDP, and the level from the parameter sets in it. Over TCP, since the ports
        // that it would take for UDP may be another test's.
        const std::string probed =
            run("ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries stream=avg_frame_rate,level "
                "-of csv=p=0 " +
                url);
        EXPECT_EQ(probed, format("%d,%d/1\n", level, fps));
    }
}

const auto by_transport = [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); };
INSTANTIATE_TEST_SUITE_P(over, rtsp_peers, testing::Values("udp", "tcp"), by_transport);
INSTANTIATE_TEST_SUITE_P(over, rtsp_players, testing::Values("udp", "tcp", "http"), by_transport);
INSTANTIATE_TEST_SUITE_P(over, rtsp_vlc, testing::Values("udp"), by_transport);

}  // namespace
}  // namespace jme

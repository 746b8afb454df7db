// RTMP as a page meets it. The engines share one server, but talk to it through real sockets.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>

#include <ranges>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "jcore/json/json.h"
#include "jcore/text/string_ex.h"
#include "rtmp_kit/library_peer.h"
#include "rtmp_kit/nginx.h"
#include "support/media_fixtures.h"
#include "support/name_server.h"
#include "support/peer.h"

namespace jme::test {
namespace {

constexpr std::string_view served_name = "name: '/live/cam', keep: 1";

class rtmp_engines : public testing::Test {
protected:
    /// Checks what arrives, and that the receiver's controls reach the page of the sender.
    void expect_stream_and_controls(test_engine& sender, int32_t sending, test_engine& receiver, int32_t receiving) {
        const coded_clip clip({.seconds = 1, .width = 160, .height = 96});
        const live_feed feed(*sender, sending, clip);
        for (const recorded_pack& pack : receiver.wait_for_packs(receiving, "audio", 5)) {
            EXPECT_TRUE(std::ranges::any_of(
                clip.audio, [&](byte_span frame) { return text_of(pack.data).ends_with(text_of(frame.subspan(7))); }));
        }
        ASSERT_TRUE(
            wait_until([&] { return std::ranges::any_of(receiver.packs(receiving, "video"), &recorded_pack::key); }));

        for (const char* control : {"pause", "play", "seek"}) {
            EXPECT_EQ(receiver.ctrl(receiving, control, "{time: 500}").status, mec_succeed);
            sender.wait_for_event("ctrl", control, sending);
        }
    }

    const uint16_t port = free_port();
    const std::string served_stream = stream_of(local_rtmp_url(port));
    test_engine server{{.host = "{module: {rtmp: {net: {port: " + std::to_string(port) + "}}}}",
                        .page = "{vhosts: [{name: '/live', type: 'all'}]}"}};
    test_engine client;
};

TEST_F(rtmp_engines, a_player_gets_the_stream_steers_its_source_and_hears_when_it_is_gone) {
    const int32_t served = server.create(coded_source, "", served_name);
    const int32_t played = client.create(served_stream, coded_destination);
    expect_stream_and_controls(server, served, client, played);

    server.destroy(served);
    EXPECT_EQ(client.wait_for_event("close", {}, played).code, "");
}

TEST_F(rtmp_engines, a_server_gets_what_is_published_and_steers_its_source) {
    const int32_t received = server.create("", coded_destination, served_name);
    const int32_t published = client.create(coded_source, served_stream);
    expect_stream_and_controls(client, published, server, received);
}

TEST_F(rtmp_engines, a_player_reaches_a_server_by_its_name) {
    const test_name_server names({{"server.example", loopback_ip}});
    const int32_t served = server.create(coded_source, "", served_name);
    const int32_t played =
        client.create(stream_of("rtmp://server.example:" + std::to_string(port) + "/live/cam"), coded_destination);
    expect_stream_and_controls(server, served, client, played);
    EXPECT_THAT(names.asked(), testing::ElementsAre("server.example"));
}

TEST_F(rtmp_engines, every_refusal_reaches_the_page_as_close) {
    const auto close_code = [&](const std::string& url) {
        return client.wait_for_event("close", {}, client.create(coded_source, stream_of(url))).code;
    };
    for (int i = 0; i < 20; ++i) EXPECT_EQ(close_code(local_rtmp_url(port + 1)), "network.connect.failed");
    EXPECT_EQ(close_code(local_rtmp_url(port, "private/cam")), "");

    nginx_rtmp nginx;
    const int32_t first = client.create(coded_source, stream_of(nginx.url("live/cam")));
    nginx.wait_for("publish", "cam");
    EXPECT_EQ(close_code(nginx.url("live/cam")), "") << "the name is taken";
    EXPECT_THAT(client.events("close", {}, first), testing::IsEmpty());
}

/// A player that was first told its stream had started takes the refusal for the end of a stream, and succeeds.
TEST_F(rtmp_engines, a_refused_player_hears_only_why_and_fails) {
    server.create(coded_source, "", served_name);
    for (const char* path : {"live/other", "private/cam"}) {
        peer player("exec rtmpdump --live -r " + local_rtmp_url(port, path) + " -o /dev/null");
        EXPECT_NE(player.wait(), 0) << player.output();
        EXPECT_THAT(player.output(), testing::HasSubstr("NetStream.Play.StreamNotFound"));
        EXPECT_THAT(player.output(), testing::Not(testing::HasSubstr("NetStream.Play.Start")));
    }
}

size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(rtmp_strangers, who_hold_a_thousand_idle_connections_leave_rtsp_and_recordings_working) {
    // The usual soft limit, which the RTMP server's own 1,024 connections once filled by themselves.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    const uint16_t rtmp_port = free_port(), rtsp_port = free_port();
    // Only the share of the descriptors holds them back, not the deadlines.
    test_engine server{{.host = format("{module: {rtmp: {net: {port: %u}, setup_timeout_ms: 600000}, "
                                       "rtsp: {net: {port: %u}}}}",
                                       rtmp_port, rtsp_port),
                        .page = "{vhosts: [{name: '/live', type: 'all'}]}"}};
    const size_t before = open_descriptors();
    peer strangers(
        format("ulimit -n 4096; exec python3 -c \"import socket, time\n"
               "held = [socket.create_connection(('127.0.0.1', %u)) for _ in range(1100)]\n"
               "print('held', flush=True)\n"
               "time.sleep(600)\"",
               rtmp_port));
    ASSERT_TRUE(strangers.wait_for_output("held")) << strangers.output();
    ASSERT_TRUE(wait_until([&] { return open_descriptors() >= before + 400; })) << open_descriptors();

    const coded_clip clip({.seconds = 1, .width = 160, .height = 96});
    const live_feed served(*server, server.create(coded_source, "", "name: '/live/cam', keep: 1"), clip);
    const temp_dir scratch;
    peer player(
        format("exec ffmpeg -nostdin -v warning -rtsp_transport tcp -i rtsp://127.0.0.1:%u/live/cam "
               "-map 0:v -c copy -frames:v 15 %s",
               rtsp_port, (scratch / "played.nut").c_str()));
    EXPECT_EQ(player.wait(), 0) << player.output();

    const int32_t recorder = server.create(coded_source, stream_of("file://" + scratch / "recorded.mp4"));
    feed(*server, recorder, clip);
    server.destroy(recorder);
    EXPECT_EQ(picture_hashes(scratch / "recorded.mp4"), picture_hashes(clip.h264_file()));
    EXPECT_LT(open_descriptors(), limit.rlim_cur);
}

TEST(rtmp_strangers, whose_plays_and_publishes_are_refused_by_the_hundred_leave_a_line_or_two_in_the_log) {
    const uint16_t port = free_port();
    // It serves no path at all.
    test_engine server{{.host = "{module: {rtmp: {net: {port: " + std::to_string(port) + "}}}}"}};
    library_peer stranger;
    constexpr size_t tries = 300;
    testing::internal::CaptureStdout();
    std::vector<rtmp_conn_ptr> connections;
    for (size_t i = 0; i < tries; ++i) {
        connections.push_back(stranger.connect(port, i % 2 ? rtmp_conn_type::play : rtmp_conn_type::publish_live));
    }
    // A user's refusal at the same place, while the stranger's repeat.
    connections.push_back(stranger.connect(port, rtmp_conn_type::play, "live/mine"));
    const bool all_refused = wait_until([&] { return stranger.count("close") >= tries + 1; });
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all_refused) << stranger.count("close") << logged;
    // The stranger's own library, in this process too, reports its refusals as a page's player would.
    const auto complaints = std::ranges::count_if(split(logged, "\n"), [](std::string_view line) {
        const bool complains = line.starts_with("err: ") || line.starts_with("warn: ") ||
                               line.find("] err: ") != line.npos || line.find("] warn: ") != line.npos;
        return complains && line.find("rtmp_client_") == line.npos;
    });
    // The refusal is said by the engine that refuses, once a second; the layers on its way add nothing.
    EXPECT_LE(complaints, 3) << logged;
    EXPECT_THAT(logged, testing::HasSubstr("disable access.")) << logged;
    EXPECT_THAT(logged, testing::HasSubstr("src[/live/mine]) disable access.")) << logged;
}

TEST(rtmp_strangers, a_camera_refused_by_its_server_and_made_again_says_the_refusal_and_not_its_own_writes) {
    const uint16_t port = free_port();
    test_engine server{{.host = "{module: {rtmp: {net: {port: " + std::to_string(port) + "}}}}"}};
    test_engine page;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 6; ++round) {
        const int32_t camera = page.create(raw_source, stream_of(local_rtmp_url(port)));
        const live_feed feed(*page, camera);
        page.wait_for_event("close", {}, camera);
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    // The channel closes because it was refused; what the camera writes meanwhile into the closing channel is no
    // fault, and no layer on the capture path adds a line to the one that says why.
    for (const char* layer : {"failed when mea_write_sample", "failed when mec_write_video_pack", "mea__write_routine(",
                              "failed when media_ostream_create", "plch::join(", "meet error when",
                              "failed when channel->channel_on_event(event[create])", "h264_encode", "aac_encode"}) {
        EXPECT_THAT(logged, testing::Not(testing::HasSubstr(layer))) << logged;
    }
    EXPECT_THAT(logged, testing::HasSubstr("disable access.")) << logged;
}

/// Sent at once, a file is all in the socket when the publisher hangs up; anything it left unread would reset the
/// connection and lose the end. Which pictures went depended on timing, so there are several rounds.
TEST_F(rtmp_engines, a_file_pushed_at_once_is_recorded_to_its_last_picture) {
    const temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    make_clip(clip, {.seconds = 2, .width = 160, .height = 96, .b_pictures = 3});
    for (int round = 0; round < 3; ++round) {
        const std::string recording = scratch / format("recording%d.mp4", round);
        const int32_t recorder = server.create("", stream_of("file://" + recording), served_name);
        ffmpeg("-i " + clip + " -c copy -f flv " + local_rtmp_url(port));
        server.wait_for_event("notify", "destroy", recorder);  // of the publisher's channel, when it has left
        server.destroy(recorder);
        EXPECT_EQ(picture_hashes(recording), picture_hashes(clip)) << "round " << round;
    }
}

/// Lets a connection through to `port` only once `gate` exists: a server that is slow to answer, or a name that is slow
/// to look up.
constexpr std::string_view late_gate = R"(
import os, socket, sys, threading, time
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
print("listening", flush=True)
client, _ = listener.accept()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.01)
server = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
def pipe(source, sink):
    while data := source.recv(65536):
        sink.sendall(data)
    sink.shutdown(socket.SHUT_WR)
threading.Thread(target=pipe, args=(server, client), daemon=True).start()
pipe(client, server)
time.sleep(5)
)";

/// A file cannot make a key picture when asked: what it sent before the connection was ready waits for it.
TEST_F(rtmp_engines, a_file_published_before_the_connection_is_ready_arrives_from_its_first_picture) {
    const temp_dir scratch;
    const std::string clip = scratch / "clip.mp4", recording = scratch / "recording.mp4", gate = scratch / "gate";
    write_file(scratch / "gate.py", late_gate);
    make_clip(clip, {.seconds = 3, .width = 160, .height = 96, .key_interval = 25});
    const uint16_t gate_port = free_port();
    peer slow(format("exec python3 %s %u %u %s", shell_quoted(scratch / "gate.py").c_str(), gate_port, port,
                     shell_quoted(gate).c_str()));
    ASSERT_TRUE(slow.wait_for_output("listening"));

    const int32_t recorder = server.create("", stream_of("file://" + recording), served_name);
    const int32_t published = client.create(stream_of("file://" + clip), stream_of(local_rtmp_url(gate_port)));
    ASSERT_TRUE(
        wait_until([&] { return std::stoi("0" + client.ctrl(published, "query").data("played_duration")) > 1200; }));
    write_file(gate, "");
    client.wait_for_notice("notify.whole.finished", published);
    client.destroy(published);
    server.wait_for_event("notify", "destroy", recorder);  // of the publisher's channel, when it has left
    server.destroy(recorder);
    const std::vector<std::string> sent = picture_hashes(clip), arrived = picture_hashes(recording);
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.front(), sent.front());
    EXPECT_GE(arrived.size() + 5, sent.size());
}

/// A recording of a stream with B pictures, and the stream that plays it, show each picture when its source does.
TEST_F(rtmp_engines, b_pictures_keep_their_display_times_into_a_recording_and_out_of_it) {
    const temp_dir scratch;
    const std::string clip = scratch / "b_pictures.flv", recording = scratch / "b_pictures.mp4";
    make_clip(clip, {.seconds = 2, .width = 160, .height = 96, .b_pictures = 3});
    const auto relative = [](std::vector<int64_t> times) {
        for (int64_t& time : std::views::reverse(times)) time -= times.front();
        return times;
    };
    const std::vector<int64_t> shown = relative(presentation_times(clip));
    ASSERT_FALSE(std::ranges::is_sorted(shown)) << "the clip needs B pictures";

    const int32_t recorder = server.create("", stream_of("file://" + recording), served_name);
    ffmpeg("-re -i " + clip + " -c copy -f flv " + local_rtmp_url(port));
    server.wait_for_event("notify", "destroy", recorder);  // of the publisher's channel, when it has left
    server.destroy(recorder);
    const auto recorded = relative(presentation_times(recording));
    EXPECT_EQ(recorded.size(), shown.size());
    EXPECT_EQ(recorded, shown);
    EXPECT_EQ(picture_hashes(recording), picture_hashes(clip));
    EXPECT_EQ(judge_by_other_readers(recording).pictures, shown.size()) << "GStreamer decodes every picture";

    // The player holds back the end of the stream until it leaves.
    const std::string played = scratch / "played.flv";
    const size_t checked = shown.size() - 10;
    // Opened paused and held until the player is there, so that it gets every picture. Paused only once open, it
    // would send what fell due in between to nobody, and the player would begin at the second key picture.
    const std::string paused_recording = "{url: \"" + json_escape("file://" + recording) + "\", pause: 1}";
    const int32_t playback = server.create(paused_recording, "", "name: '/live/rec', keep: 1");
    peer player(
        format("rtmpdump --live --realtime -r %s | (ffmpeg -v warning -nostdin -analyzeduration 100000 "
               "-fpsprobesize 0 -i - -copyts -c copy -frames:v %zu %s && echo saved)",
               local_rtmp_url(port, "live/rec").c_str(), checked, played.c_str()));
    ASSERT_TRUE(player.wait_for_output("Starting Live Stream")) << player.output();
    ASSERT_EQ(server.ctrl(playback, "play").status, mec_succeed);
    ASSERT_TRUE(player.wait_for_output("saved\n")) << player.output();
    const std::vector<int64_t> got = relative(presentation_times(played));
    ASSERT_GE(got.size(), checked);
    EXPECT_TRUE(std::ranges::equal(std::span(got).first(checked), std::span(shown).first(checked)));
}

}  // namespace
}  // namespace jme::test

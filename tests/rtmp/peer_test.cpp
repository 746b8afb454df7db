// All four roles against other people's software.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "jcore/text/string_ex.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "rtmp_graph.h"
#include "rtmp_kit/library_peer.h"
#include "rtmp_kit/nginx.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

constexpr uint32_t picture_ms = 40;
constexpr uint32_t aac_frame_ms = 64;
constexpr size_t pictures_checked = 40;
constexpr size_t aac_frames_checked = 20;

/// Half-way through the pictures that are checked, time no longer fits the 24 bits of a chunk header.
constexpr uint32_t start_time = 0xffffff - pictures_checked / 2 * picture_ms;

template <class T>
std::vector<T> first(std::vector<T> all, size_t count) {
    all.resize(count);
    return all;
}

/// Passes one connection through to a local port and keeps what the client sent, to see how a peer chunks its stream.
class recording_relay {
public:
    explicit recording_relay(uint16_t to) : to_(to) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("the relay cannot listen");
        }
        port = ntohs(address.sin_port);
        worker_ = std::thread([this] { pass(); });
    }
    ~recording_relay() {
        ::shutdown(listener_, SHUT_RDWR);
        if (const int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
        worker_.join();
        ::close(listener_);
    }

    byte_vector sent() {
        const std::lock_guard lock(mutex_);
        return sent_;
    }

    uint16_t port = 0;

private:
    static sockaddr_in loopback(uint16_t port) {
        return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    }

    void pass() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        client_ = client;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(to_);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            std::array<pollfd, 2> ends{{{.fd = client, .events = POLLIN}, {.fd = server, .events = POLLIN}}};
            std::array<uint8_t, 65536> buffer;
            for (bool open = true; open && ::poll(ends.data(), ends.size(), -1) > 0;) {
                for (size_t i = 0; i < ends.size() && open; ++i) {
                    if (ends[i].revents == 0) continue;
                    const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
                    open =
                        got > 0 && ::send(ends[1 - i].fd, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) == got;
                    if (open && i == 0) {
                        const std::lock_guard lock(mutex_);
                        sent_.insert(sent_.end(), buffer.begin(), buffer.begin() + got);
                    }
                }
            }
        }
        ::close(server);
        client_ = -1;
        ::close(client);
    }

    const uint16_t to_;
    int listener_ = -1;
    std::atomic<int> client_ = -1;
    std::mutex mutex_;
    byte_vector sent_;
    std::thread worker_;
};

class rtmp_peers : public testing::Test {
protected:
    rtmp_peers() {
        make_clip(scratch / "clip.flv", {.seconds = 3, .width = 160, .height = 96});
        ffmpeg("-i " + scratch / "clip.flv" + " -c copy -an " + scratch / "clip.h264" + " -c copy -vn " +
               scratch / "clip.aac");
        video = read_h264(scratch / "clip.h264");
        audio = read_adts(scratch / "clip.aac");
    }

    /// Feeds the clip to the sender of "/live/cam", whose connection must be ready.
    void send_clip(std::string_view sender) {
        const auto h264 = *video_h264_fmt{.sps = video.sps, .pps = video.pps}.write();
        const auto aac = *audio_aac_fmt{.dec_spec = hex("1408")}.write();
        const test_source pictures(graph, "name=/live/cam", {"video", "h264/nal", h264.size(), h264});
        const test_source sound(graph, "name=/live/cam", {"audio", "aac/adts", aac.size(), aac});
        graph.wait_for(sender, "link.linked", 2);

        // Time counts from this picture, which is itself dropped for not being a key frame.
        pictures.write(video.pictures[1].data, 0);
        for (uint32_t v = 0, a = 0; v < video.pictures.size(); ++v) {
            ASSERT_EQ(pictures.write(video.pictures[v].data, start_time + v * picture_ms), 0);
            for (; a < audio.size() && a * aac_frame_ms <= v * picture_ms; ++a) {
                ASSERT_EQ(sound.write(audio[a], start_time + a * aac_frame_ms), 0);
            }
        }
    }

    /// ffmpeg stops by itself, so nothing depends on how a peer takes the end of the stream.
    std::string ffmpeg_saving(const std::string& input) const {
        return format(
            "ffmpeg -v warning -nostdin -analyzeduration 100000 -fpsprobesize 0 %s -copyts -c copy -frames:v %zu %s",
            input.c_str(), pictures_checked + 5, saved.c_str());
    }

    void expect_clip_in(const std::string& file, std::optional<uint32_t> first_time = start_time) const {
        EXPECT_EQ(first(picture_hashes(file), pictures_checked),
                  first(picture_hashes(scratch / "clip.flv"), pictures_checked));
        EXPECT_EQ(first(aac_frame_hashes(file), aac_frames_checked),
                  first(aac_frame_hashes(scratch / "clip.flv"), aac_frames_checked));

        const std::string listing =
            run("ffprobe -v error -select_streams v -show_entries packet=dts -of default=nk=1:nw=1 " + file);
        const auto times = split(listing, "\n");
        ASSERT_GE(times.size(), pictures_checked);
        const uint64_t start = first_time.value_or(std::stoul(std::string(times[0])));
        for (size_t i = 0; i < pictures_checked; ++i) EXPECT_EQ(times[i], std::to_string(start + i * picture_ms));
    }

    /// With extended time stamps from the first frame on, and metadata that no AMF0 reader of ours would take.
    void ffmpeg_publishes(const std::string& url) const {
        ffmpeg("-i " + scratch / "clip.flv" +
               " -c copy -output_ts_offset 17000 -metadata comment=" + std::string(5000, 'x') + " -f flv " + url);
    }

    void expect_clip_in(const test_sink& sink) const {
        std::vector<byte_vector> got, wanted;
        std::vector<uint32_t> times;
        for (const sample_ref& sample : sink.samples("video")) {
            const h264_nal_units units(sample->data());
            const byte_span slice = units.find(sample->is_key() ? h264_nal_idr : h264_nal_slice);
            if (slice.empty()) continue;
            got.push_back(to_vector(slice));
            times.push_back(sample->time_stamp);
            EXPECT_EQ(video_h264_fmt::read(sample->type().format),
                      (video_h264_fmt{.sps = video.sps, .pps = video.pps}));
        }
        for (const h264_picture& picture : video.pictures) {
            wanted.push_back(to_vector(*h264_nal_units(picture.data).begin()));
        }
        ASSERT_EQ(got, wanted);
        EXPECT_NEAR(times[0], 17'000'000, 200);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], picture_ms);

        const auto frames = sink.samples("audio");
        ASSERT_EQ(frames.size(), audio.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(std::ranges::equal(frames[i]->data().subspan(aac_adts_header_size),
                                           byte_span(audio[i]).subspan(aac_adts_header_size)));
        }
    }

    /// A publisher with 48 kHz stereo sound is cut off, and one with 44.1 kHz mono takes its name at once, while ffmpeg
    /// and GStreamer play `played` and decode what they hear. `publish_url` is this graph's server.
    void expect_players_to_follow_a_new_publishers_sound(const std::string& publish_url, const std::string& played) {
        const std::string first_clip = scratch / "stereo.flv", next_clip = scratch / "mono.flv";
        make_clip(first_clip, {.seconds = 10, .width = 160, .height = 96, .sample_rate = 48000, .channels = 2});
        make_clip(next_clip, {.seconds = 10, .width = 160, .height = 96, .sample_rate = 44100, .channels = 1});
        const std::string publish = "exec ffmpeg -v warning -nostdin -re -i %s -c copy -f flv " + publish_url;

        peer first(format(publish.c_str(), first_clip.c_str()));
        graph.wait_for("rtmp_server_publish", "create");
        peer by_ffmpeg("exec ffmpeg -nostdin -i " + played + " -vn -af ashowinfo -f null -");
        peer by_gstreamer("exec gst-launch-1.0 -v rtmp2src location=" + played +
                          " ! flvdemux name=d d.audio ! queue ! aacparse ! avdec_aac name=decoder ! fakesink");
        ASSERT_TRUE(by_ffmpeg.wait_for_output("chlayout:stereo rate:48000")) << by_ffmpeg.output();
        ASSERT_TRUE(by_gstreamer.wait_for_output("rate=(int)48000, channels=(int)2")) << by_gstreamer.output();

        first.signal(SIGKILL);
        graph.wait_for("rtmp_server_publish", "destroy");
        peer next(format(publish.c_str(), next_clip.c_str()));
        EXPECT_TRUE(by_ffmpeg.wait_for_output("chlayout:mono rate:44100")) << by_ffmpeg.output();
        EXPECT_TRUE(by_gstreamer.wait_for_output("rate=(int)44100, channels=(int)1")) << by_gstreamer.output();
        EXPECT_THAT(by_ffmpeg.output(), testing::Not(testing::HasSubstr("Input buffer exhausted")));
        EXPECT_TRUE(by_ffmpeg.running() && by_gstreamer.running()) << "the players stayed";
    }

    temp_dir scratch;
    const std::string saved = scratch / "saved.flv";
    h264_stream video;
    std::vector<byte_vector> audio;
    rtmp_graph graph;
};

TEST_F(rtmp_peers, nginx_records_what_we_publish) {
    nginx_rtmp nginx;
    graph.create("rtmp_client_publish", "name=/live/cam\nsrc=" + nginx.url("kept/cam"));
    nginx.wait_for("publish", "cam");
    send_clip("rtmp_client_publish");

    const std::string_view last_picture = text_of(video.pictures.back().data);
    ASSERT_TRUE(wait_until([&] {
        return std::filesystem::exists(nginx.recording("cam")) &&
               read_file(nginx.recording("cam")).find(last_picture) != std::string::npos;
    }));
    expect_clip_in(nginx.recording("cam"), std::nullopt);
}

TEST_F(rtmp_peers, we_play_what_nginx_relays_until_its_publisher_leaves) {
    nginx_rtmp nginx("chunk_size 128;");
    const test_sink sink(graph, "name=played");
    graph.create("rtmp_client_play", "name=played\nsrc=" + nginx.url("live/cam"));
    nginx.wait_for("play", "cam");
    ffmpeg_publishes(nginx.url("live/cam"));
    graph.wait_for("rtmp_client_play", "destroy");
    expect_clip_in(sink);
}

/// ffmpeg sends its chunks at the size that the server announces, and at 128 bytes, one write and one wake each, taking
/// in a big stream would cost the server several times what it need.
TEST_F(rtmp_peers, ffmpeg_publishes_to_us_in_the_chunks_that_we_announce) {
    const test_sink sink(graph, "name=/live/cam");
    recording_relay relay(graph.port);
    ffmpeg_publishes(local_rtmp_url(relay.port));
    graph.wait_for("rtmp_server_publish", "destroy");
    expect_clip_in(sink);

    // Its SetChunkSize of 4,096: a full header on chunk stream 2, 4 bytes of type 1 on message stream 0.
    const byte_vector chunk_size =
        hex("0000040100000000"
            "00001000");
    const byte_vector sent = relay.sent();
    EXPECT_FALSE(std::ranges::search(sent, chunk_size).empty());
}

/// A publisher that is refused hears only why, and stops before it has sent anything, as nginx's do. One that was first
/// told it had started would code its pictures and fail only when it came to send them.
TEST_F(rtmp_peers, a_second_publisher_of_a_name_is_refused_in_words_that_ffmpeg_reports) {
    const test_sink sink(graph, "name=/live/cam");
    nginx_rtmp nginx;
    const std::string publish = "exec ffmpeg -v warning -nostdin -re -i " + scratch / "clip.flv" + " -c copy -f flv ";
    const std::string encode =
        "exec ffmpeg -v warning -nostdin -re -f lavfi -i testsrc=size=160x96:rate=25 "
        "-c:v libx264 -f flv ";
    for (const auto& [first_url, second_url, words] :
         {std::tuple{local_rtmp_url(graph.port), local_rtmp_url(graph.port, "live/cam?again"),
                     "Server error: cam?again cannot be published here"},
          std::tuple{nginx.url("live/cam"), nginx.url("live/cam"), "Server error: Already publishing"}}) {
        SCOPED_TRACE(second_url);
        peer first(publish + first_url);
        if (first_url == local_rtmp_url(graph.port)) {
            graph.wait_for("rtmp_server_publish", "create");
        } else {
            nginx.wait_for("publish", "cam");
        }

        const auto started = std::chrono::steady_clock::now();
        peer second(encode + second_url);
        EXPECT_NE(second.wait(), 0);
        // Not at the end of the 10 s that a connection has to start its stream; ffmpeg's own start may take seconds
        // on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_THAT(second.output(), testing::HasSubstr(words));
        EXPECT_THAT(second.output(), testing::Not(testing::HasSubstr("trailer"))) << "it never started";
        EXPECT_TRUE(first.running());
    }
    EXPECT_EQ(graph.events("rtmp_server_publish", "create").size(), 1u);
}

TEST_F(rtmp_peers, players_who_stay_hear_a_new_publisher_in_its_own_sound) {
    expect_players_to_follow_a_new_publishers_sound(local_rtmp_url(graph.port), local_rtmp_url(graph.port));
}

TEST_F(rtmp_peers, nginx_plays_a_new_publisher_in_its_own_sound_when_we_relay_it) {
    nginx_rtmp nginx;
    graph.create("rtmp_client_publish", "name=/live/cam\nsrc=" + nginx.url("live/out"));
    nginx.wait_for("publish", "out");
    expect_players_to_follow_a_new_publishers_sound(local_rtmp_url(graph.port), nginx.url("live/out"));
}

TEST_F(rtmp_peers, gstreamer_ends_its_publish_cleanly) {
    peer publisher("exec gst-launch-1.0 -q filesrc location=" + scratch / "clip.flv" +
                   " ! flvdemux name=d d.video ! queue ! h264parse ! flvmux name=m streamable=true ! rtmp2sink "
                   "location=" +
                   local_rtmp_url(graph.port) + " d.audio ! queue ! aacparse ! m.");
    EXPECT_EQ(publisher.wait(), 0) << publisher.output();
    graph.wait_for("rtmp_server_publish", "destroy");
}

TEST_F(rtmp_peers, ffmpeg_plays_from_us) {
    peer player("exec " + ffmpeg_saving("-i " + local_rtmp_url(graph.port)));
    graph.wait_for("rtmp_server_play", "create");
    send_clip("rtmp_server_play");
    ASSERT_EQ(player.wait(), 0) << player.output();
    expect_clip_in(saved);
    graph.wait_for("rtmp_server_play", "destroy");
}

TEST_F(rtmp_peers, rtmpdump_plays_from_us) {
    peer player("rtmpdump --live --realtime -r " + local_rtmp_url(graph.port) + " | (" + ffmpeg_saving("-i -") +
                " && echo saved)");
    graph.wait_for("rtmp_server_play", "create");
    send_clip("rtmp_server_play");
    ASSERT_TRUE(player.wait_for_output("saved\n")) << player.output();
    expect_clip_in(saved, std::nullopt);
}

/// Publishers send pictures in the order in which they decode, and tell each how much later it shows.
TEST_F(rtmp_peers, b_pictures_keep_their_display_times_through_our_server) {
    const std::string clip = scratch / "b_pictures.flv";
    make_clip(clip, {.seconds = 3, .width = 160, .height = 96, .b_pictures = 3});
    const std::vector<int64_t> shown = presentation_times(clip);
    ASSERT_FALSE(std::ranges::is_sorted(first(shown, pictures_checked))) << "the clip needs B pictures";

    const std::string url = local_rtmp_url(graph.port);
    const std::string by_gstreamer = scratch / "gstreamer.ts";
    peer rtmpdump("rtmpdump --live --realtime -r " + url + " | (" + ffmpeg_saving("-i -") + " && echo saved)");
    peer gstreamer(
        "exec gst-launch-1.0 -q rtmp2src location=" + url +
        " ! flvdemux name=d d.video ! queue ! h264parse ! mpegtsmux ! filesink buffer-mode=unbuffered location=" +
        by_gstreamer);
    graph.wait_for("rtmp_server_play", "create", 2);
    ffmpeg("-re -i " + clip + " -c copy -f flv " + url);
    ASSERT_TRUE(rtmpdump.wait_for_output("saved\n")) << rtmpdump.output();
    graph.wait_for("rtmp_server_publish", "destroy");
    // What GStreamer has written can be read as it is: its container needs no end.
    ASSERT_TRUE(wait_until([&] {
        try {
            return presentation_times(by_gstreamer).size() >= pictures_checked;
        } catch (const std::exception&) {
            return false;  // not even its first packet yet
        }
    }));

    for (const std::string& played : {saved, by_gstreamer}) {
        SCOPED_TRACE(played);
        const std::vector<int64_t> got = presentation_times(played);
        ASSERT_GE(got.size(), pictures_checked);
        for (size_t i = 0; i < pictures_checked; ++i) EXPECT_EQ(got[i] - got[0], shown[i] - shown[0]) << i;
        EXPECT_EQ(first(picture_hashes(played), pictures_checked), first(picture_hashes(clip), pictures_checked));
    }
}

/// Our client both ways: it plays from nginx what ffmpeg publishes there, and publishes that to nginx again.
TEST_F(rtmp_peers, b_pictures_keep_their_display_times_through_our_client) {
    const std::string clip = scratch / "b_pictures.flv";
    make_clip(clip, {.seconds = 3, .width = 160, .height = 96, .b_pictures = 3});
    const std::vector<int64_t> shown = presentation_times(clip);

    nginx_rtmp nginx;
    graph.create("rtmp_client_play", "name=/live/cam\nsrc=" + nginx.url("live/in"));
    graph.create("rtmp_client_publish", "name=/live/cam\nsrc=" + nginx.url("kept/out"));
    nginx.wait_for("play", "in");
    nginx.wait_for("publish", "out");
    ffmpeg("-re -i " + clip + " -c copy -f flv " + nginx.url("live/in"));
    graph.wait_for("rtmp_client_play", "destroy");

    // The last pictures may still be on their way to nginx's recording.
    ASSERT_TRUE(wait_until([&] {
        try {
            return presentation_times(nginx.recording("out")).size() >= pictures_checked;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const std::vector<int64_t> got = presentation_times(nginx.recording("out"));
    for (size_t i = 0; i < pictures_checked; ++i) EXPECT_EQ(got[i] - got[0], shown[i] - shown[0]) << i;
}

}  // namespace
}  // namespace jme::test

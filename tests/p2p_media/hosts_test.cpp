// Whole engines, each in a jme_host of its own. ffmpeg makes what is sent and judges what is recorded.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>

#include "engine_kit/test_engine.h"
#include "fixture.h"
#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

/// Makes one channel and keeps printing its figures.
class host_node : public page_host {
public:
    host_node(const std::string& options, const std::string& request)
        : page_host("--engine " + options, "var id = create(" + request + ");" + std::string(reporting)) {
        expect(";");
    }

    struct figures {
        int p2ping = 0, video_bytes = 0, audio_bytes = 0;
    };

    figures now() {
        std::string output = process().output();
        output.erase(output.rfind(';'));
        figures latest;
        std::string word;
        std::istringstream(output.substr(output.rfind("figures"))) >> word >> latest.p2ping >> latest.video_bytes >>
            latest.audio_bytes;
        return latest;
    }

    [[nodiscard]] bool shows_p2ping(int value) {
        return wait_until([&] { return now().p2ping == value; });
    }

    /// Waits for more than a second of the clip, which has several key pictures.
    [[nodiscard]] bool goes_on() {
        const figures before = now();
        return wait_until([&] {
            const figures after = now();
            return after.video_bytes > before.video_bytes + 25'000 && after.audio_bytes > before.audio_bytes + 2000;
        });
    }

private:
    static constexpr std::string_view reporting = R"(
        setInterval(function () {
            var data = ctrl(id, "query").data;
            console.log(["figures", data.p2ping, data.video_bytes, data.audio_bytes, ";"].join(" "));
        }, 50);)";
};

/// The steps between the display times of successive pictures, in the order in which they are stored.
std::vector<std::string> display_steps(const std::string& name) {
    const std::vector<int64_t> times = presentation_times(name);
    std::vector<std::string> steps;
    for (size_t i = 1; i < times.size(); ++i) steps.push_back(std::to_string(times[i] - times[i - 1]));
    return steps;
}

class p2p_hosts : public p2p_fixture {
protected:
    std::string listening(const std::string& type) const {
        return "--host " + shell_quoted(listener_json()) + " --params " +
               shell_quoted("{vhosts: [{name: '/live', type: '" + type + "'}]}");
    }

    /// Room, as users give it: some twenty times the clip's rate.
    static constexpr const char* rates = "bitrates: {min: 100, max: 3000}";

    std::string clip_source() const {
        make_clip(scene_, {.seconds = 4, .width = 160, .height = 90, .b_pictures = b_pictures, .extra = "-b:v 130k"});
        ffmpeg(format("-stream_loop %d -i %s -c copy %s", scenes - 1, scene_.c_str(), clip_.c_str()));
        return "src: [{url: 'file://" + clip_ + "', " + rates + "}]";
    }
    std::string recording() const { return "dst: [{url: 'file://" + recording_ + "'}]"; }
    std::string remote(const std::string& side) const { return side + ": [{url: '" + url() + "', " + rates + "}]"; }

    static std::string served(const std::string& members) { return "{name: '/live/cam', keep: 1, " + members + '}'; }
    static std::string idle_source() { return std::string("src: [{url: 'data://', type: 'audio', ") + rates + "}]"; }

    void expect_a_faithful_recording(host_node& receiver) const {
        ASSERT_TRUE(receiver.goes_on());
        receiver.stop();
        std::vector<std::string> pictures = picture_hashes(recording_);
        const std::vector<std::string> sound = aac_frame_hashes(recording_);
        EXPECT_GE(pictures.size(), 10u);
        // A recording that stops amid B pictures lacks those that would show between its last ones.
        pictures.resize(pictures.size() - std::min<size_t>(pictures.size(), b_pictures));
        const std::vector<std::string> scene = picture_hashes(scene_);
        std::vector<std::string> sent;
        for (int i = 0; i < scenes; ++i) sent.insert(sent.end(), scene.begin(), scene.end());
        EXPECT_TRUE(is_run_of(pictures, sent));
        EXPECT_TRUE(is_run_of(sound, aac_frame_hashes(clip_)));

        // B pictures show when they did in the clip, and decode in a rising order. The first picture is held from
        // the start of the recording, if the sound began before it.
        std::vector<std::string> steps = display_steps(recording_);
        if (!steps.empty()) steps.erase(steps.begin());
        EXPECT_TRUE(is_run_of(steps, display_steps(clip_))) << testing::PrintToString(steps);
        const std::vector<int64_t> decoded = decode_times(recording_);
        EXPECT_TRUE(std::ranges::adjacent_find(decoded, std::greater_equal()) == decoded.end())
            << testing::PrintToString(decoded);
    }

private:
    /// The clip repeats one scene, which makes it cheap and lets it outlast any wait.
    static constexpr int scenes = 50;
    static constexpr int b_pictures = 3;

    const temp_dir scratch_;
    const std::string scene_ = scratch_ / "scene.mp4";
    const std::string clip_ = scratch_ / "clip.mp4", recording_ = scratch_ / "recording.mp4";
};
INSTANTIATE_ON_BOTH_SCHEMES(p2p_hosts);

TEST_P(p2p_hosts, push) {
    host_node receiver(listening("in"), served(recording()));
    host_node sender("", '{' + clip_source() + ',' + remote("dst") + '}');
    expect_a_faithful_recording(receiver);
    EXPECT_EQ(receiver.now().p2ping, 0);
}

TEST_P(p2p_hosts, pull) {
    host_node sender(listening("out"), served(clip_source()));
    host_node receiver("", '{' + remote("src") + ',' + recording() + '}');
    expect_a_faithful_recording(receiver);
    sender.stop();
}

/// However much more the link could carry, a file reaches its viewer in its own time, and not fast-forwarded.
TEST_P(p2p_hosts, a_file_arrives_in_its_own_time_over_a_link_with_room) {
    constexpr auto length = std::chrono::seconds(8);
    const temp_dir scratch;
    const std::string clip = scratch / "clip.mp4";
    make_clip(clip, {.seconds = length.count(),
                     .width = 160,
                     .height = 90,
                     .extra = "-b:v 150k -maxrate 150k "
                              "-bufsize 150k"});
    std::istringstream sizes(run("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " + clip));
    int video_bytes = 0;
    for (int size = 0; sizes >> size;) video_bytes += size;

    host_node sender(listening("out"), served("src: [{url: 'file://" + clip + "'}]"));
    host_node receiver("", '{' + remote("src") + '}');
    ASSERT_TRUE(wait_until([&] { return receiver.now().video_bytes > 0; }));
    const auto start = std::chrono::steady_clock::now();
    // What is sent before the stream has connected is dropped.
    ASSERT_TRUE(wait_until([&] { return receiver.now().video_bytes >= video_bytes * 95 / 100; }))
        << receiver.now().video_bytes << " of " << video_bytes;
    const auto taken = std::chrono::steady_clock::now() - start;
    EXPECT_GT(taken, length * 95 / 100 * 9 / 10) << "not more than 10% ahead of its time";
    EXPECT_LT(taken, length + std::chrono::seconds(3)) << "and whole";
    receiver.stop();
    sender.stop();
}

TEST_P(p2p_hosts, relay) {
    // A consumer of the relay's own keeps the stream from being mirrored.
    host_node relay(listening("all"), served(idle_source() + ", dst: [" + std::string(coded_destination) + ']'));
    host_node sender("", '{' + clip_source() + ',' + remote("dst") + '}');
    ASSERT_TRUE(wait_until([&] { return relay.now().video_bytes > 0 && relay.now().audio_bytes > 0; }));
    host_node receiver("", '{' + remote("src") + ',' + recording() + '}');
    expect_a_faithful_recording(receiver);
    EXPECT_EQ(receiver.now().p2ping, 0);
    sender.stop();
    relay.stop();
}

TEST_P(p2p_hosts, close_when_the_peer_stops_answering_with_a_code_of_their_own) {
    host_node receiver(listening("in"), served(recording()));
    page_host sender("--engine", "create({" + clip_source() + ',' + remote("dst") + R"(});
        on("close", function (event) { console.log("closed [" + event.code + "]"); });)");
    ASSERT_TRUE(receiver.goes_on());
    receiver.process().signal(SIGSTOP);
    sender.expect("closed [network.peer.timeout]");
    receiver.process().signal(SIGCONT);
    sender.stop();
    receiver.stop();
}

TEST_P(p2p_hosts, mirror_past_a_stopped_relay_until_there_is_a_second_receiver) {
    host_node relay(listening("all"), served(idle_source()));
    host_node sender("", '{' + clip_source() + ',' + remote("dst") + '}');
    host_node receiver("", '{' + remote("src") + '}');
    // Both streams are mirrored once the relay's figures stand still while the receiver's grow.
    const auto relay_bytes = [&] { return relay.now().video_bytes + relay.now().audio_bytes; };
    ASSERT_TRUE(wait_until([&] {
        const int before = relay_bytes();
        return receiver.goes_on() && relay_bytes() == before;
    }));
    EXPECT_TRUE(sender.shows_p2ping(1) && receiver.shows_p2ping(1));

    relay.process().signal(SIGSTOP);
    EXPECT_TRUE(receiver.goes_on());
    relay.process().signal(SIGCONT);

    host_node second("", '{' + remote("src") + '}');
    EXPECT_TRUE(sender.shows_p2ping(0) && receiver.shows_p2ping(0));
    EXPECT_TRUE(receiver.goes_on());
    EXPECT_TRUE(wait_until([&] { return second.now().video_bytes > 0; }));
    for (host_node* node : {&second, &receiver, &sender, &relay}) node->stop();
}

TEST_P(p2p_hosts, bring_a_receivers_wishes_to_the_far_encoder) {
    test_graph graph = server_graph();
    const test_sink sink(graph, "name=a");
    page_host sender("--headless --camera pattern", R"(
        on("ctrl", function (event) { console.log(event.code + " for " + event.data.target.channel_class); });
        create({src: [{url: "cam:0", cam: {width: 160, height: 120}}], dst: [{url: ")" +
                                                        url() + R"("}]});)");
    const auto count = [&](std::string_view control) {
        const std::string output = sender.process().output();
        return std::ranges::count(split(output, "\n"), std::string(control) + " for h264_encode");
    };
    const auto key_pictures = [&] { return std::ranges::count_if(sink.samples(), &media_sample::is_key); };
    // The link's own requests come first: a key picture to begin with, and its share of the bandwidth.
    ASSERT_TRUE(wait_until([&] { return count("idr") > 0 && count("mbw") > 0 && key_pictures() > 0; }));

    const auto requests = count("idr"), rates_asked = count("mbw"), keys = key_pictures();
    sink.ctrl_upstream("idr");
    sink.ctrl_upstream("mbw", "kbps=70");
    EXPECT_TRUE(
        wait_until([&] { return count("idr") > requests && count("mbw") > rates_asked && key_pictures() > keys; }));
    sender.stop();
}

TEST_P(p2p_hosts, hold_a_cameras_stream_to_the_ceiling_that_its_sender_was_given) {
    // Noise takes every bit that the encoder is given. Each rate has its channel on the receiver, which measures what
    // arrives after the first seconds, over 4 s of the stream's own time: a sender that a loaded machine holds back
    // sends its pictures late, and the clock of the wall would count them in the wrong second.
    constexpr int camera_rates[] = {10, 30};
    page_host receiver("--engine " + listening("in"), R"(
        args.forEach(function (path) {
            var id = create({name: path, keep: 1, dst: [{url: "data://"}]});
            var now = function () { return ctrl(id, "query").data; };
            until(function () { return now().video_bytes > 0; }, function () {
                setTimeout(function () {
                    var from = now();
                    var span = function () { return now().played_duration - from.played_duration; };
                    until(function () { return span() >= 4000; }, function () {
                        var to = now(), ms = to.played_duration - from.played_duration;
                        console.log(path + " " + Math.round((to.video_bytes - from.video_bytes) * 8 / ms) + " kbit/s");
                    });
                }, 3000);
            });
        });)",
                       {.arguments = "/live/10 /live/30"});
    const temp_dir folder;
    std::vector<std::unique_ptr<page_host>> senders;
    for (const int fps : camera_rates) {
        const std::string camera = folder / format("%d.y4m", fps);
        make_noise(camera, 640, 360, fps);
        senders.push_back(std::make_unique<page_host>(
            "--camera " + camera, R"(
            create({src: [{url: "cam:0", cam: {width: 640, height: 360, fps: +args[1]}}],
                    dst: [{url: args[0], bitrates: {min: 100, max: 400, init: 400}}]});)",
            host_setup{.arguments = format("%s %d", url(format("/live/%d", fps)).c_str(), fps)}));
    }
    for (const int fps : camera_rates) {
        const std::string path = format("/live/%d ", fps);
        receiver.expect(path);
        const std::string output = receiver.process().output();
        const int kbps = std::stoi(output.substr(output.find(path) + path.size()));
        EXPECT_GE(kbps, 300) << fps << " fps";
        EXPECT_LE(kbps, 440) << fps << " fps";
    }
    for (const auto& sender : senders) sender->stop();
    receiver.stop();
}

// Both schemes at once, as the silence takes 10 s.
TEST(p2p_host, closes_with_a_code_that_tells_a_refusal_from_silence) {
    const std::string rtdp = std::to_string(free_port()), jutp = std::to_string(free_port());
    const std::string nobody = std::to_string(free_port());
    host_node listener("--host '{module: {rtdp: {proxy: {local: 1, port: " + rtdp +
                           "}}, jutp: {proxy: {local: 1, port: " + jutp + "}}}}'",
                       "{name: '/live/cam', src: [{url: 'data://'}]}");
    const std::pair<std::string, const char*> cases[] = {
        {"rtdp://127.0.0.1:" + rtdp + "/live/cam", ""},
        {"jutp://127.0.0.1:" + jutp + "/live/cam", ""},
        {"rtdp://127.0.0.1:" + nobody + "/live/cam", "network.connect.failed"},
        {"jutp://127.0.0.1:" + nobody + "/live/cam", "network.connect.failed"}};
    std::string urls;
    for (const auto& [url, code] : cases) urls += url + ' ';
    page_host caller("--engine", R"(
        var urls = {};
        args.forEach(function (url) { urls[create({src: [{url: url}]})] = url; });
        on("close", function (event) { console.log(urls[event.chl.id] + " [" + event.code + "]"); });)",
                     {.arguments = urls});
    for (const auto& [url, code] : cases) caller.expect(url + " [" + code + ']');
    caller.stop();
}

}  // namespace
}  // namespace jme::test

// What every sender that adapts its rate makes of the page's `bitrates`, judged where the stream arrives at a program
// that we did not write: ffmpeg for RTSP and for RTMP that we serve, ffmpeg through nginx for RTMP that we publish. The
// peer-to-peer transports arrive at another jme_host, which records them.
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "rtmp_kit/nginx.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

enum class sender { rtmp_publish, rtmp_serve, rtsp_record, rtsp_serve, rtdp, jutp };

constexpr std::array senders = {sender::rtmp_publish, sender::rtmp_serve, sender::rtsp_record,
                                sender::rtsp_serve,   sender::rtdp,       sender::jutp};

std::string_view name_of(sender it) {
    constexpr std::array<std::string_view, senders.size()> names = {"rtmp_publish", "rtmp_serve", "rtsp_record",
                                                                    "rtsp_serve",   "rtdp",       "jutp"};
    return names.at(static_cast<size_t>(it));
}

/// As a page gives them, and the rates that a sender then keeps to with the plug-ins' defaults.
struct bitrates {
    std::string_view name, given;
    double init, max;
};

constexpr std::array<bitrates, 3> cases = {{{"none", "", 300, 1024},
                                            {"low", "bitrates: {max: 200, init: 150}, ", 150, 200},
                                            {"high", "bitrates: {min: 200, max: 1500, init: 1000}, ", 1000, 1500}}};

constexpr int width = 640, height = 360, fps = 15;
/// Long enough for a rate that some measuring would move.
constexpr int seconds_received = 12;
/// The rate is judged from then on: the encoder starts at its own before a sender has spoken.
constexpr double settled_after = 3;

class rates : public testing::TestWithParam<std::tuple<sender, size_t>> {
protected:
    sender from() const { return std::get<0>(GetParam()); }
    const bitrates& limits() const { return cases.at(std::get<1>(GetParam())); }

    std::string camera() const {
        const std::string y4m = scratch_ / "noise.y4m";
        make_noise(y4m, width, height, fps);
        return format("--headless --camera %s --mic tone --speaker null ", y4m.c_str());
    }

    static std::string camera_stream() {
        return format("{url: 'cam:0', cam: {width: %d, height: %d, fps: %d}}, {url: 'mic:0'}", width, height, fps);
    }

    /// A host with devices serves them; one without is only an engine.
    static std::string serving(const std::string& module, const char* who) {
        return "--host " + shell_quoted("{module: {" + module + "}}") + " --params " +
               shell_quoted(format("{vhosts: [{name: '/live', type: '%s'}]}", who));
    }

    std::string ffmpeg_copy(const std::string& input) const {
        return format("exec ffmpeg -nostdin -v error %s -map 0:v -c copy -t %d -y %s", input.c_str(), seconds_received,
                      received().c_str());
    }

    std::string received() const {
        return scratch_ / (from() == sender::rtdp || from() == sender::jutp ? "got.mp4" : "got.mkv");
    }

    /// Runs the case until the receiver has what it needs, and returns where that is.
    std::string run_case() {
        const std::string given(limits().given);
        const uint16_t port = free_port();
        std::optional<page_host> sender_host, receiver_host;
        std::optional<peer> ffmpeg;
        std::optional<nginx_rtmp> nginx;
        std::string file = received();
        const auto publish = [&](const std::string& options, const std::string& url) {
            sender_host.emplace(camera() + options, "create({src: [" + camera_stream() + "], dst: [{url: '" + url +
                                                        "', " + given + "}]});");
        };
        const auto serve = [&](const char* module) {
            // Those of the first source serve remote viewers.
            sender_host.emplace(
                camera() + serving(format("%s: {net: {port: %u}}", module, port), "out"),
                "create({name: '/live/cam', keep: 1, src: [{" + given + camera_stream().substr(1) + "]});");
        };
        // A served stream is described once its first pictures have come.
        const auto wait_until_served = [](const std::string& url) {
            const std::string probe = "ffprobe -v quiet -rw_timeout 2000000 " + url + " </dev/null";
            if (!wait_until([&] { return std::system(probe.c_str()) == 0; })) throw std::runtime_error("not served");
        };
        switch (from()) {
            case sender::rtmp_publish:
                nginx.emplace();
                publish("", nginx->url("live/cam"));
                nginx->wait_for("publish", "cam");
                ffmpeg.emplace(ffmpeg_copy("-i " + nginx->url("live/cam")));
                break;
            case sender::rtmp_serve:
                serve("rtmp");
                wait_until_served(format("rtmp://127.0.0.1:%u/live/cam", port));
                ffmpeg.emplace(ffmpeg_copy(format("-i rtmp://127.0.0.1:%u/live/cam", port)));
                break;
            case sender::rtsp_record:
                ffmpeg.emplace(ffmpeg_copy(format("-rtsp_flags listen -i rtsp://127.0.0.1:%u/live/cam", port)));
                if (!wait_for_listener(port)) throw std::runtime_error("no ffmpeg");
                publish("", format("rtsp://127.0.0.1:%u/live/cam", port));
                break;
            case sender::rtsp_serve:
                serve("rtsp");
                wait_until_served(format("-rtsp_transport tcp rtsp://127.0.0.1:%u/live/cam", port));
                ffmpeg.emplace(ffmpeg_copy(format("-rtsp_transport tcp -i rtsp://127.0.0.1:%u/live/cam", port)));
                break;
            case sender::rtdp:
            case sender::jutp: {
                const std::string scheme(name_of(from()));
                receiver_host.emplace(
                    "--engine " + serving(format("%s: {proxy: {local: 1, port: %u}}", scheme.c_str(), port), "in"),
                    "var id = create({name: '/live/cam', keep: 1, dst: [{url: 'file://" + file + "'}]});" +
                        format(R"(until(function () { return ctrl(id, "query").data.played_duration > %d; },
                                        function () { console.log("received"); });)",
                               seconds_received * 1000));
                publish("", format("%s://127.0.0.1:%u/live/cam", scheme.c_str(), port));
                break;
            }
        }
        if (ffmpeg) {
            EXPECT_EQ(ffmpeg->wait(), 0) << ffmpeg->output();
        } else {
            receiver_host->expect("received");
            receiver_host->stop();
        }
        sender_host->stop();
        return file;
    }

    const temp_dir scratch_;
};

TEST_P(rates, the_video_keeps_within_the_pages_bitrates_and_states_its_rate_and_a_level_that_holds_them) {
    const std::string file = run_case();
    const std::vector<video_packet> packets = video_packets(file);
    ASSERT_GT(packets.size(), static_cast<size_t>(fps * (settled_after + 4)));
    // Each second after the first three, from the start rate on and within the ceiling.
    const std::vector<double> kbps = windowed_kbps(packets, settled_after, 1);
    ASSERT_GE(kbps.size(), 4U);
    std::string figures;
    for (const double each : kbps) figures += format(" %.0f", each);
    std::cout << "kbit/s in each second from the " << settled_after << "rd on:" << figures << '\n';
    // RTMP and RTSP move from the start rate only when the network is congested, which loopback never is; the
    // peer-to-peer senders rise as far as their link's share lets them, up to the ceiling.
    const bool measures_the_link = from() == sender::rtdp || from() == sender::jutp;
    for (size_t i = 0; i < kbps.size(); ++i) {
        const double target = measures_the_link ? limits().max : limits().init;
        EXPECT_GE(kbps[i], 0.8 * limits().init) << "second " << i + settled_after;
        EXPECT_LE(kbps[i], 1.1 * target) << "second " << i + settled_after;
    }

    // The parameter sets state the rate, which the container's times may not show exactly.
    const std::string raw = scratch_ / "got.h264";
    ffmpeg("-i " + file + " -map 0:v -c copy -bsf:v h264_mp4toannexb " + raw);
    const h264_rate_verdict stated = judge_h264_rate(raw);
    EXPECT_EQ(stated.ffprobe_fps, fps);
    EXPECT_EQ(stated.gstreamer_fps, fps);
    EXPECT_TRUE(h264_level_fits(stated.ffprobe_level, width, height, fps, limits().max)) << stated.ffprobe_level;
    EXPECT_EQ(stated.gstreamer_level, stated.ffprobe_level);
}

/// A viewer that joins through a relay cannot ask for a key picture, and waits for the next one that comes.
TEST(slow_camera, gives_a_relay_key_pictures_at_most_ten_seconds_apart) {
    // Plain bars, which have no scene cuts, from a camera that states 30 pictures a second and gives 15, as many do in
    // low light.
    const temp_dir scratch;
    ffmpeg("-f lavfi -i smptebars=s=320x180:r=15 -t 1 -pix_fmt yuv420p " + scratch / "bars.y4m");
    nginx_rtmp nginx;
    page_host sender(format("--headless --camera %s --mic tone --speaker null", (scratch / "bars.y4m").c_str()),
                     "create({src: [{url: 'cam:0', cam: {width: 320, height: 180, fps: 30}}], dst: [{url: '" +
                         nginx.url("live/cam") + "'}]});");
    nginx.wait_for("publish", "cam");
    peer viewer(format("exec ffmpeg -nostdin -v error -i %s -map 0:v -c copy -t 32 -y %s",
                       nginx.url("live/cam").c_str(), (scratch / "got.flv").c_str()));
    ASSERT_EQ(viewer.wait(std::chrono::seconds(90)), 0) << viewer.output();
    sender.stop();

    // Those that a decoder can start at; the packets' own marks also count pictures that only refresh.
    std::vector<double> keys;
    const std::string frames =
        run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time -of "
            "csv=p=0 " +
            scratch / "got.flv");
    for (const std::string_view line : split(frames, "\n")) {
        if (line.starts_with("1,")) keys.push_back(std::stod(std::string(line.substr(2))));
    }
    ASSERT_GE(keys.size(), 3U) << frames;
    std::string times;
    for (const double key : keys) times += format(" %.2f", key);
    std::cout << "key pictures at" << times << " s\n";
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 10.05) << "after " << keys[i - 1];
}

INSTANTIATE_TEST_SUITE_P(, rates, testing::Combine(testing::ValuesIn(senders), testing::Range(size_t{0}, cases.size())),
                         [](const testing::TestParamInfo<rates::ParamType>& pair) {
                             return std::string(name_of(std::get<0>(pair.param))) + "_" +
                                    std::string(cases.at(std::get<1>(pair.param)).name);
                         });

}  // namespace
}  // namespace jme::test

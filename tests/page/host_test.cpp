// The program jme_host, as a user runs it.
#include <gmock/gmock.h>

#include <csignal>
#include <tuple>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

using testing::HasSubstr;

/// Red and green above, blue and white below.
std::string make_quarters(const temp_dir& folder) {
    // One tenth of a second at 10 frames per second is a single frame. Three boxes are drawn on
    // white, and the lower right quarter is what they leave.
    const std::string name = folder / "quarters.y4m";
    ffmpeg(
        "-f lavfi -i color=white:640x360:r=10:d=0.1 -vf drawbox=0:0:320:180:red:fill,"
        "drawbox=320:0:320:180:lime:fill,drawbox=0:180:320:180:blue:fill -pix_fmt yuv420p " +
        name);
    return name;
}

bool shows_quarters(const rgb_picture& picture, int left, int top, int right, int bottom) {
    // Samples one point near each corner, six pixels in, to stay off the edges where scaling may
    // blend colours. As the four quarters differ, a flipped or mirrored picture fails.
    constexpr int inset = 6;
    return picture.has(left + inset, top + inset, {255, 0, 0}) &&
           picture.has(right - inset, top + inset, {0, 255, 0}) &&
           picture.has(left + inset, bottom - inset, {0, 0, 255}) &&
           picture.has(right - inset, bottom - inset, {255, 255, 255});
}

TEST(host, scripts_events_and_timers_run_in_order_in_both_modes) {
    for (const char* mode : {"", "--engine"}) {
        // The script notes each step in said and prints the list once, from inside a timer. The
        // timer set last is due after window.close(7) and must not print.
        page_host page(mode, R"(
            var said = [];
            clearTimeout(setTimeout(function () { said.push("cleared"); }, 0));
            setTimeout(function (a, b) { said.push(a + b); }, 0, "time", "out");
            var ticks = 0, interval = setInterval(function () {
                said.push("tick");
                if (++ticks < 2) return;
                clearInterval(interval);
                setTimeout(function () {
                    console.log(said.join(), args, args[1].length);
                    setTimeout(function () { console.log("too late"); });
                    window.close(7);
                }, 5);
            }, 1);
            on("ready", function (event) { said.push(event.version); });
            said.push(jme.chl_destroy(5), ctrl(0, "max").code);)",
                       {.arguments = "--size é😀"});
        EXPECT_EQ(page.process().wait(), 7);
        // The direct calls come first, then the ready event, the timer with its two arguments and
        // two ticks; the cleared timer is absent. The 3 is the length in UTF-16 units: one for é
        // and two for the emoji.
        EXPECT_EQ(page.process().output(), "-2,method.unknown,0.151127,timeout,tick,tick --size,é😀 3\n");
    }
}

TEST(host, an_uncaught_error_names_its_place) {
    for (const char* script : {"\n\nnothing();", "\n\nnot ( valid", "\non('ready', function () {\nthrow 'text'; });",
                               "\nsetTimeout(function () {\njme.ctrl({valueOf: function () { null.x; }}); });"}) {
        page_host page("", script);
        EXPECT_EQ(page.process().wait(), 1) << script;
        EXPECT_THAT(page.process().output(), HasSubstr("page.js:3")) << script;
    }
}

TEST(host, bad_usage_exits_with_two) {
    // An unknown option, a size without height, a size with zero width, JSON that is cut off, a
    // camera file that does not exist, a snapshot together with --engine, and an extra script
    // name.
    for (const char* options : {"--fast", "--size 640", "--size 0x9", "--host '{a:'", "--camera none.y4m",
                                "--engine --snapshot a.bmp", "no_such_page.js"}) {
        EXPECT_EQ(page_host(options, "window.close();").process().wait(), 2) << options;
    }
    // Here --mic is the last word, so its value is missing.
    EXPECT_EQ(peer(program_path("jme_host") + " --mic").wait(), 2);
    EXPECT_THAT(run(program_path("jme_host") + " --help"), HasSubstr("--snapshot F.bmp"));
}

/// The servers' ports are the ones that a user chooses, and the one who runs the host is to hear which is taken.
TEST(host, names_the_server_whose_port_another_program_holds) {
    for (const auto& [server, settings, taken] :
         {std::tuple{"RTMP", "rtmp: {net: {port: %u}}", "TCP port %u"},
          std::tuple{"rtdp", "rtdp: {proxy: {local: 1, port: %u}}", "UDP port %u"},
          std::tuple{"jutp", "jutp: {proxy: {local: 1, port: %u}}", "UDP port %u"}}) {
        const bool tcp = std::string_view(taken).starts_with("TCP");
        const uint16_t port = free_port();
        // Binds on all addresses, and exec puts Python in the shell's place, so that the peer
        // controls the process that holds the port. The sleep keeps the port taken while both
        // modes are tried.
        peer holder(
            format("exec python3 -c \"import socket, time\n"
                   "s = socket.socket(socket.AF_INET, socket.%s)\n"
                   "s.bind(('0.0.0.0', %u))\n"
                   "%s"
                   "print('held', flush=True)\n"
                   "time.sleep(600)\"",
                   tcp ? "SOCK_STREAM" : "SOCK_DGRAM", port, tcp ? "s.listen()\n" : ""));
        // The host may start only once the port is really held, or it could take the port itself.
        ASSERT_TRUE(holder.wait_for_output("held")) << holder.output();
        for (const char* mode : {"--engine", ""}) {
            SCOPED_TRACE(format("%s %s", server, mode));
            // Formatted in two steps: the port goes into the server's settings first, and the
            // result into the command line.
            page_host page(format("%s --host \"{module: {%s}}\"", mode, format(settings, port).c_str()),
                           "window.close();");
            // The script asks for a plain close, so the exit code 1 can only come from the server
            // that did not start.
            EXPECT_EQ(page.process().wait(), 1);
            const std::string said = page.process().output();
            EXPECT_THAT(said, HasSubstr(format("the %s server cannot", server)));
            EXPECT_THAT(said, HasSubstr(format(taken, port) + ": Address already in use\n"));
        }
    }
}

TEST(host, the_example_shows_the_camera_upright_in_its_colours) {
    const temp_dir folder;
    // A row of this width needs padding.
    page_host("--size 322x181 --snapshot " + folder / "s.bmp" + " --camera " + make_quarters(folder),
              read_file(source_path("examples/preview.js")) +
                  "until(function () { return ctrl(1024, 'query').data.video_frames > 3; }, window.close);")
        .finish();
    // Read after finish() has returned, when the host has written its snapshot.
    const rgb_picture picture(folder / "s.bmp");
    EXPECT_EQ(picture.width, 322);
    // The camera's 640 by 360 is scaled to the whole 322 by 181, so the corners of the quarters
    // are looked for at the edges of the snapshot.
    EXPECT_TRUE(shows_quarters(picture, 0, 0, 322, 181));
}

TEST(host, a_signal_leaves_a_complete_recording_whose_sound_reaches_the_speaker) {
    const temp_dir folder;
    page_host recorder("--camera pattern --mic tone", R"(
        var id = create({src: [{url: "mic:0"}, {url: "cam:0", cam: {width: 160, height: 120}}], dst: [{url: args[0]}]});
        until(function () { return ctrl(id, "query").data.played_duration > 1500; },
              function () { console.log("recording"); });)",
                       {.arguments = "file://" + folder / "r.mp4"});
    // The script never closes the page, so the signal is what ends the recording, and it is sent
    // only when more than 1500 has been played.
    recorder.expect("recording");
    recorder.process().signal(SIGINT);
    recorder.finish();
    // A picture can be read from an MP4 only if its index was written, so this also shows that the
    // file was completed after the signal.
    EXPECT_EQ(rgb_picture(folder / "r.mp4").width, 160);

    page_host("--speaker " + folder / "s.wav",
              R"(create({src: [{url: args[0]}]}); on("notify", function () { window.close(); });)",
              {.arguments = "file://" + folder / "r.mp4"})
        .finish();
    // Accepts peaks from -0 to -19 dB. Silence is reported far lower, at about -91 dB, and does
    // not match.
    EXPECT_THAT(run("ffmpeg -nostdin -i " + folder / "s.wav" + " -af volumedetect -f null -"),
                testing::ContainsRegex("max_volume: -1?[0-9]\\."));
}

TEST(host, records_a_camera_at_its_own_rate_and_at_the_bit_rate_asked) {
    const struct { int asked_fps, camera_fps; } cases[] = {{10, 10}, {30, 30}, {30, 15}};  // the last as in low light
    const temp_dir folder;
    // All three recorders run side by side; the second loop then waits for each in turn.
    std::vector<std::unique_ptr<page_host>> recorders;
    for (const auto& c : cases) {
        const std::string base = folder / format("%d-%d", c.asked_fps, c.camera_fps);
        // Noise is hard to compress, so the encoder has to be held to its bit rate instead of
        // falling below it by itself.
        make_noise(base + ".y4m", 640, 360, c.camera_fps);
        recorders.push_back(
            std::make_unique<page_host>("--camera " + base + ".y4m", R"(
            var id = create({src: [{url: "cam:0", cam: {width: 640, height: 360, fps: +args[0]}}],
                             dst: [{url: "file://" + args[1] + ".mp4"}, {url: "file://" + args[1] + ".h264"}]});
            until(function () { return ctrl(id, "query").data.played_duration > 6000; }, window.close);)",
                                        host_setup{.arguments = format("%d %s", c.asked_fps, base.c_str())}));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(format("%d fps asked, %d given", c.asked_fps, c.camera_fps));
        recorders[i]->finish();
        const std::string base = folder / format("%d-%d", c.asked_fps, c.camera_fps);
        // Between 240 and 360 kbit/s, whatever the frame rates, and a second tool must agree on
        // the next line.
        EXPECT_NEAR(video_kbps(base + ".mp4"), 300, 60);
        EXPECT_NEAR(video_kbps_by_mediainfo(base + ".mp4"), 300, 60);

        // The parameter sets are all that a raw stream has to tell its rate by, and they state the rate asked.
        const h264_rate_verdict raw = judge_h264_rate(base + ".h264");
        // With 15 frames given for 30 asked the two rates differ, so the raw stream's rate is
        // checked only in the cases where they match.
        if (c.camera_fps == c.asked_fps) {
            EXPECT_NEAR(raw.ffprobe_fps, c.asked_fps, 1);
            EXPECT_NEAR(raw.gstreamer_fps, c.asked_fps, 1);
        }
        EXPECT_TRUE(h264_level_fits(raw.ffprobe_level, 640, 360, c.asked_fps)) << raw.ffprobe_level;
        EXPECT_EQ(raw.gstreamer_level, raw.ffprobe_level);
    }
}

TEST(host, an_orderly_close_of_every_device_logs_nothing_above_trace_level) {
    // The unknown method marks in the log where the page begins to close.
    page_host page("--camera pattern --mic tone --speaker null", R"(
        var id = create({src: [{url: "mic:0"}, {url: "cam:0", cam: {width: 160, height: 120}}]});
        until(function () { return ctrl(id, "query").data.video_frames > 10; },
              function () { jme.ctrl(0, "closing", "{}"); window.close(); });)");
    page.finish();
    const std::string log = page.log();
    const size_t closing = log.find("method[closing]");
    // Without the marker the position below would mean nothing, so the test stops here and shows
    // the log.
    ASSERT_NE(closing, std::string::npos) << log;
    // The search begins at the end of the marker's own line, so what the unknown method itself
    // logs is not held against the close.
    EXPECT_THAT(log.substr(log.find('\n', closing)), testing::Not(testing::ContainsRegex("\\] (warn|err): "))) << log;
}

TEST(host, hostile_text_comes_back_through_an_event_unchanged) {
    const temp_dir folder;
    make_clip(folder / "clip.mp4", {.seconds = 0.2, .audio = false});
    // The raw string leaves the escapes to the page's script. The name has a quote, a double
    // quote, a backslash, a line separator and a surrogate pair; it travels through the engine and
    // comes back in the event, and the exit code is 0 only if it is equal, otherwise 3.
    page_host("--engine", R"(
        var name = "');throw 1;//\"\\ \u00e9\u2028\ud83d\ude00";
        window.on_event = function (text) {
            if (text.indexOf("notify.whole.finished") < 0) return;
            window.close(parse(text).data.channel.name == name ? 0 : 3);
        };
        create({name: name, src: [{url: args[0]}], dst: [{url: "data://"}]});)",
              {.arguments = "file://" + folder / "clip.mp4"})
        .finish();
}

/// A screen that is wider than the engine's largest canvas.
class x_server {
public:
    x_server() {
        // With -displayfd 1 the server chooses a free display and writes its number and a newline
        // once it accepts clients, so the newline is both the answer and the sign that it is
        // ready.
        if (!server_.wait_for_output("\n")) throw std::runtime_error("Xvfb does not start");
        display = "DISPLAY=:" + std::string(trim(server_.output(), "\n"));
    }
    ~x_server() {
        // The command starts with exec, so the signal reaches Xvfb and not a shell around it; the
        // wait then lets it end before the folder is removed.
        server_.signal(SIGTERM);
        server_.wait();
    }

    void xdotool(const std::string& command) const { run(display + " xdotool " + command); }

    bool comes_to_show(const std::function<bool(const rgb_picture&)>& wanted) const {
        // Takes a new screenshot for each try, since the window may need a while to draw, and
        // gives up when wait_until does.
        return wait_until([&] {
            run(display + " xwd -root -silent -out " + folder_ / "screen.xwd");
            return wanted(rgb_picture(folder_ / "screen.xwd"));
        });
    }

    std::string display;

private:
    temp_dir folder_;
    // Started as the object is built, before the constructor's body waits for it. Its error output
    // is dropped, so the display number is all that is read.
    peer server_{"exec Xvfb -displayfd 1 -noreset -screen 0 2000x1080x24 2>/dev/null"};
};

TEST(host, a_double_click_fills_the_screen_and_escape_returns_to_the_window) {
    const temp_dir folder;
    const x_server x;
    page_host page("--size 320x180 --params '{canvas:{fps:5}}' --camera " + make_quarters(folder), R"(
        create({src: [{url: "cam:0"}]});
        var width;
        setInterval(function () {
            var now = ctrl(0, "pic.query").data.canvas.width;
            if (now != width) console.log("canvas", width = now);
        }, 20);)",
                   {.environment = x.display});
    // With --sync the search waits until the window is visible; the trailing blank lets a command
    // follow that acts on the window found.
    const std::string window = "search --sync --onlyvisible --name jme_host ";
    // Puts the window's corner at 100,100 and the pointer at 200,200, which lies inside its 320 by
    // 180, so the clicks below hit the picture.
    x.xdotool(window + "windowmove 100 100 mousemove 200 200");
    const auto windowed = [](const rgb_picture& screen) { return shows_quarters(screen, 100, 100, 420, 280); };
    EXPECT_TRUE(x.comes_to_show(windowed));

    // A busy machine may pull the two clicks apart.
    EXPECT_TRUE(wait_until([&] {
        x.xdotool("click --repeat 2 --delay 20 1");
        return page.process().wait_for_output("canvas 1920", 15s);
    }));
    // The canvas is 1920 wide on a screen of 2000, so it is centred with (2000 - 1920) / 2 = 40
    // pixels left on either side: the picture runs from 40 to 1960, and the points at 30 and 1970
    // must be black.
    EXPECT_TRUE(x.comes_to_show([](const rgb_picture& screen) {
        return shows_quarters(screen, 40, 0, 1960, 1080) && screen.has(30, 9, {0, 0, 0}) &&
               screen.has(1970, 9, {0, 0, 0});
    }));

    x.xdotool("key Escape");
    EXPECT_TRUE(x.comes_to_show(windowed));
    // The corner stays at 100,100, so the picture has to grow to 740 by 460, which shows that it
    // follows the window after its return from full screen.
    x.xdotool(window + "windowsize 640 360");
    EXPECT_TRUE(x.comes_to_show([](const rgb_picture& screen) { return shows_quarters(screen, 100, 100, 740, 460); }));
    page.stop();
}

}  // namespace
}  // namespace jme::test

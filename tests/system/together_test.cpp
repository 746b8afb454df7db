// Sound and picture from each kind of source to each kind of destination, every end a jme_host of its own. ffmpeg
// makes what is sent and judges what arrives.
#include <gmock/gmock.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

/// As a source the devices are the camera and the microphone; as a destination, the canvas and the speaker.
enum class kind { devices, mp4, playlist, h264, rtmp, rtsp, rtdp, jutp };

constexpr std::array kinds = {kind::devices, kind::mp4,  kind::playlist, kind::h264,
                              kind::rtmp,    kind::rtsp, kind::rtdp,     kind::jutp};

std::string_view name_of(kind it) {
    constexpr std::array<std::string_view, kinds.size()> names = {"devices", "mp4",  "playlist", "h264",
                                                                  "rtmp",    "rtsp", "rtdp",     "jutp"};
    return names.at(static_cast<size_t>(it));
}

bool is_file(kind it) {
    return it == kind::mp4 || it == kind::playlist || it == kind::h264;
}

/// Media that a case waits for, and what a judged file must hold at least.
constexpr int enough_ms = 2500;
constexpr double least_seconds = 1.2;

/// A file plays at the rate that a peer-to-peer sender asks for, so that is held near the clips' own.
constexpr std::string_view rates = "bitrates: {min: 150, max: 150}";
const clip_options clip = {.seconds = 4, .extra = "-b:v 130k"};

std::string file_stream(const std::string& name) {
    return "{url: 'file://" + name + "', " + std::string(rates) + '}';
}

/// The host's options for a server of `scheme` on `port`, admitting `who`.
std::string serving(kind scheme, uint16_t port, const char* who) {
    const std::string module =
        scheme == kind::rtmp || scheme == kind::rtsp
            ? format("%s: {net: {port: %u}}", std::string(name_of(scheme)).c_str(), port)
            : format("%s: {proxy: {local: 1, port: %u}}", std::string(name_of(scheme)).c_str(), port);
    return "--engine --host " + shell_quoted("{module: {" + module + "}}") + " --params " +
           shell_quoted(format("{vhosts: [{name: '/live', type: '%s'}]}", who));
}

/// A jme_host with one channel, printing its figures.
class node : public page_host {
public:
    node(const std::string& options, const std::string& request)
        : page_host(options, "var id = create(" + request + ");" + std::string(reporting)) {
        expect(";");
    }

    int played() { return std::stoi(latest("played ")); }
    bool closed() { return process().output().find("closed") != std::string::npos; }

private:
    std::string latest(std::string_view word) {
        std::string output = process().output();
        output.erase(output.rfind(';'));
        return output.substr(output.rfind(word) + word.size());
    }

    static constexpr std::string_view reporting = R"(
        on("close", function (event) { if (event.chl.id == id) console.log("closed [" + event.code + "] ;"); });
        setInterval(function () {
            var data = ctrl(id, "query").data || {};
            console.log("played " + (data.played_duration || 0) + " ;");
        }, 50);)";
};

/// What ffmpeg makes of one kind of media in some files, played one after another.
struct stream_verdict {
    double seconds = 0;
    std::string errors;  ///< the decoder's, and time stamps that do not increase
};

stream_verdict judge(const std::vector<std::string>& files, const char* stream) {
    stream_verdict verdict;
    for (const std::string& file : files) {
        const std::string probed = run(format("ffprobe -v error -select_streams %s -show_entries "
                                              "stream=duration:packet=dts_time -of default=noprint_wrappers=1 ",
                                              stream) +
                                       shell_quoted(file));
        std::optional<double> duration, last;
        int packets = 0;
        for (const std::string_view line : split(probed, "\n")) {
            const std::string value(line.substr(line.find('=') + 1));
            if (line.starts_with("duration=") && value != "N/A") duration = std::stod(value);
            if (!line.starts_with("dts_time=")) continue;
            ++packets;
            if (value == "N/A") continue;
            if (last && std::stod(value) <= *last) verdict.errors += format("%s at %s\n", stream, value.c_str());
            last = std::stod(value);
        }
        if (packets == 0) continue;
        // A raw H.264 stream has no duration; its pictures come at 25 a second.
        verdict.seconds += duration.value_or(packets / 25.0);
        // The null muxer's own complaints are about the rate it guesses, not about the file.
        const std::string decoded =
            run(format("ffmpeg -nostdin -v error -i %s -map 0:%s -f null -", shell_quoted(file).c_str(), stream));
        for (const std::string_view line : split(decoded, "\n")) {
            if (!line.empty() && line.find("[null @") == std::string_view::npos &&
                line.find("Last message") == std::string_view::npos)
                verdict.errors += std::string(line) + '\n';
        }
    }
    return verdict;
}

/// GStreamer decodes every picture and offers every stream, and the movie lasts as long as its longest stream.
void expect_other_readers_to_play_whole(const std::string& file) {
    const other_readers_verdict verdict = judge_by_other_readers(file);
    const auto probe = [&](const char* entries) {
        return run("ffprobe -v error " + std::string(entries) + " -of csv=p=0 " + shell_quoted(file));
    };
    EXPECT_EQ(std::to_string(verdict.pictures) + '\n',
              probe("-select_streams v -count_packets -show_entries stream=nb_read_packets"))
        << file;
    EXPECT_TRUE(verdict.none_unselected) << file;
    EXPECT_EQ(verdict.mediainfo_disabled, 0u) << file;
    for (const std::string_view stream : split(verdict.streams, " ")) EXPECT_TRUE(stream.ends_with(",1")) << file;
    // A track that starts late, by an empty edit, ends that much later.
    double longest = 0;
    const std::string spans = probe("-show_entries stream=start_time,duration");
    for (const std::string_view line : split(spans, "\n")) {
        if (line.empty()) continue;
        const auto fields = split(line, ",");
        longest = std::max(longest, std::stod(std::string(fields.at(0))) + std::stod(std::string(fields.at(1))));
    }
    EXPECT_NEAR(verdict.duration_s, longest, 0.0015) << file;
    EXPECT_NEAR(verdict.mediainfo_duration_s, longest, 0.0015) << file;
}

/// Colour bars or ffmpeg's test picture: several strong colours along a row in the upper half.
bool is_colourful(const rgb_picture& picture) {
    std::set<rgb_picture::colour> seen;
    for (int x = picture.width / 64; x < picture.width; x += picture.width / 32) {
        rgb_picture::colour colour = picture.at(x, picture.height / 3);
        for (int& component : colour) component /= 64;
        seen.insert(colour);
    }
    return seen.size() >= 4;
}

double loudest_db(const std::string& wav) {
    const std::string output = run("ffmpeg -nostdin -i " + shell_quoted(wav) + " -af volumedetect -f null - 2>&1");
    const size_t at = output.find("max_volume: ");
    return at == std::string::npos ? -1000 : std::stod(output.substr(at + 12));
}

class together : public testing::TestWithParam<std::tuple<kind, kind>> {
protected:
    kind from() const { return std::get<0>(GetParam()); }
    kind to() const { return std::get<1>(GetParam()); }

    std::string url(kind scheme, uint16_t port, std::string_view name) const {
        return format("%s://127.0.0.1:%u/live/", std::string(name_of(scheme)).c_str(), port) + std::string(name);
    }

    std::string source() {
        switch (from()) {
            case kind::devices: return "{url: 'cam:0', cam: {width: 320, height: 180, fps: 25}}, {url: 'mic:0'}";
            case kind::mp4: make_clip(scratch_ / "clip.mp4", clip); return file_stream(scratch_ / "clip.mp4");
            case kind::playlist: {
                // Two segments of one format, each with its own key picture to begin with.
                clip_options half = clip;
                half.seconds /= 2;
                make_clip(scratch_ / "a.mp4", half);
                make_clip(scratch_ / "b.mp4", half);
                write_file(scratch_ / "list.m3u8", "#EXTM3U\n#EXTINF:2,\na.mp4\n#EXTINF:2,\nb.mp4\n");
                return file_stream(scratch_ / "list.m3u8");
            }
            case kind::h264: make_clip(scratch_ / "clip.h264", clip); return file_stream(scratch_ / "clip.h264");
            default: {
                // The clip is one scene repeated, which makes it cheap and lets it outlast any wait.
                make_clip(scratch_ / "scene.mp4", clip);
                ffmpeg("-stream_loop 30 -i " + scratch_ / "scene.mp4" + " -c copy " + scratch_ / "feed.mp4");
                const uint16_t port = free_port();
                feeder_.emplace(serving(from(), port, "out"),
                                "{name: '/live/feed', keep: 1, src: [" + file_stream(scratch_ / "feed.mp4") + "]}");
                return "{url: '" + url(from(), port, "feed") + "', " + std::string(rates) + '}';
            }
        }
    }

    std::string destination() {
        switch (to()) {
            case kind::devices: return "{url: 'data://'}";
            case kind::mp4: return "{url: 'file://" + scratch_ / "out.mp4" + "'}";
            case kind::playlist: return "{url: 'file://" + scratch_ / "out.m3u8" + "', seg: {duration: 1}}";
            case kind::h264: return "{url: 'file://" + scratch_ / "out.h264" + "'}";
            default: {
                const uint16_t port = free_port();
                sink_.emplace(serving(to(), port, "in"),
                              "{name: '/live/sink', keep: 1, dst: [{url: 'file://" + scratch_ / "out.mp4" + "'}]}");
                return "{url: '" + url(to(), port, "sink") + "', " + std::string(rates) + '}';
            }
        }
    }

    std::string device_options() const {
        std::string options = "--headless --camera pattern --mic tone ";
        if (to() != kind::devices) return options + "--speaker null";
        return options + "--speaker " + scratch_ / "speaker.wav" + " --snapshot " + scratch_ / "canvas.bmp";
    }

    /// What the destination has written.
    std::vector<std::string> written() const {
        if (to() == kind::h264) return {scratch_ / "out.h264"};
        if (to() != kind::playlist) return {scratch_ / "out.mp4"};
        std::vector<std::string> segments;
        for (const auto& file : std::filesystem::recursive_directory_iterator(scratch_ / "out.m3u8.dat")) {
            if (file.path().extension() == ".mp4") segments.push_back(file.path());
        }
        std::ranges::sort(segments);
        return segments;
    }

    /// The most that a file source can give.
    double most_seconds() const { return is_file(from()) ? clip.seconds + 0.5 : 1e6; }

    void expect_duration(const char* what, double seconds) const {
        EXPECT_GE(seconds, least_seconds) << what;
        EXPECT_LE(seconds, most_seconds()) << what;
    }

    const temp_dir scratch_;
    std::optional<node> feeder_, sink_;
};

TEST_P(together, sound_and_picture_arrive) {
    const std::string request = "{src: [" + source() + "], dst: [" + destination() + "]}";
    node middle(device_options(), request);
    node& measured = sink_ ? *sink_ : middle;
    ASSERT_TRUE(wait_until([&] { return measured.played() >= enough_ms || middle.closed(); }))
        << middle.process().output();
    middle.stop();
    if (sink_) sink_->stop();
    if (feeder_) feeder_->stop();

    const bool sound = from() != kind::h264;
    if (to() == kind::devices) {
        EXPECT_TRUE(is_colourful(rgb_picture(scratch_ / "canvas.bmp")));
        // The control opens the speaker for what comes from elsewhere, and keeps the microphone from it.
        if (sound && from() != kind::devices) {
            const stream_verdict heard = judge({scratch_ / "speaker.wav"}, "a");
            EXPECT_EQ(heard.errors, "");
            EXPECT_GE(heard.seconds, least_seconds);
            EXPECT_GT(loudest_db(scratch_ / "speaker.wav"), -30);
        }
        return;
    }
    const std::vector<std::string> files = written();
    // Segments of a second each.
    ASSERT_GE(files.size(), to() == kind::playlist ? 2u : 1u);
    const stream_verdict picture = judge(files, "v");
    EXPECT_EQ(picture.errors, "");
    expect_duration("picture", picture.seconds);
    EXPECT_TRUE(is_colourful(rgb_picture(files.back())));
    if (to() == kind::h264) return;
    for (const std::string& file : files) expect_other_readers_to_play_whole(file);
    const stream_verdict audio = judge(files, "a");
    if (!sound) {
        EXPECT_EQ(audio.seconds, 0);
        return;
    }
    EXPECT_EQ(audio.errors, "");
    expect_duration("sound", audio.seconds);
}

/// A viewer of each of our servers who joins while the source's pictures have stopped hears its sound.
class late_viewer : public testing::TestWithParam<kind> {
protected:
    const temp_dir scratch_;
};

TEST_P(late_viewer, hears_the_sound_while_no_picture_comes) {
    // The pictures of the first second, and sound for ten.
    make_clip(scratch_ / "long.mp4", {.seconds = 10, .key_interval = 25});
    ffmpeg("-i " + scratch_ / "long.mp4" + " -map 0:v -c copy -t 1 " + scratch_ / "short.mp4");
    ffmpeg("-i " + scratch_ / "short.mp4" + " -i " + scratch_ / "long.mp4" + " -map 0:v -map 1:a -c copy " +
           scratch_ / "feed.mp4");
    const uint16_t port = free_port();
    // Its own destination tells how far the file has played.
    node feeder(
        serving(GetParam(), port, "out"),
        "{name: '/live/feed', keep: 1, src: [" + file_stream(scratch_ / "feed.mp4") + "], dst: [{url: 'data://'}]}");
    // A second after the last picture.
    ASSERT_TRUE(wait_until([&] { return feeder.played() >= 2000; })) << feeder.process().output();

    const std::string url = format("%s://127.0.0.1:%u/live/feed", std::string(name_of(GetParam())).c_str(), port);
    node viewer("--headless --camera pattern --mic tone --speaker " + scratch_ / "speaker.wav",
                "{src: [{url: '" + url + "', " + std::string(rates) + "}], dst: [{url: 'data://'}]}");
    const bool played = wait_until([&] { return viewer.played() >= enough_ms || feeder.played() >= 9500; });
    viewer.stop();
    feeder.stop();
    EXPECT_TRUE(played);
    const stream_verdict heard = judge({scratch_ / "speaker.wav"}, "a");
    EXPECT_EQ(heard.errors, "");
    EXPECT_GE(heard.seconds, least_seconds);
    EXPECT_GT(loudest_db(scratch_ / "speaker.wav"), -30);
}

INSTANTIATE_TEST_SUITE_P(, late_viewer, testing::Values(kind::rtmp, kind::rtsp, kind::rtdp, kind::jutp),
                         [](const testing::TestParamInfo<kind>& pair) { return std::string(name_of(pair.param)); });

INSTANTIATE_TEST_SUITE_P(, together, testing::Combine(testing::ValuesIn(kinds), testing::ValuesIn(kinds)),
                         [](const testing::TestParamInfo<together::ParamType>& pair) {
                             return std::string(name_of(std::get<0>(pair.param))) + "_to_" +
                                    std::string(name_of(std::get<1>(pair.param)));
                         });

}  // namespace
}  // namespace jme::test

// Sound and picture from each kind of source to each kind of destination, every end a jme_host of its own. ffmpeg
// makes what is sent and judges what arrives.
#include <gmock/gmock.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "rtmp_kit/nginx.h"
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

/// A jme_host with one channel, printing its figures.
class node : public page_host {
public:
    node(const std::string& options, const std::string& request)
        : page_host(options, "var id = create(" + request + ");" + std::string(reporting)) {
        expect(";");
    }

    int played() { return std::stoi(latest("played ")); }
    bool closed() { return process().output().find("closed") != std::string::npos; }
    bool finished() { return process().output().find("finished ;") != std::string::npos; }

private:
    std::string latest(std::string_view word) {
        std::string output = process().output();
        output.erase(output.rfind(';'));
        return output.substr(output.rfind(word) + word.size());
    }

    static constexpr std::string_view reporting = R"(
        on("close", function (event) { if (event.chl.id == id) console.log("closed [" + event.code + "] ;"); });
        var handle_event = window.on_event;
        window.on_event = function (text) {
            if (text.indexOf("notify.whole.finished") >= 0) console.log("finished ;");
            handle_event(text);
        };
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

    static std::string file_stream(const std::string& name) {
        return "{url: 'file://" + name + "', " + std::string(rates) + '}';
    }

    /// The host's options for a server of `scheme` on `port`, admitting `who`.
    static std::string serving(kind scheme, uint16_t port, const char* who) {
        const std::string module =
            scheme == kind::rtmp || scheme == kind::rtsp
                ? format("%s: {net: {port: %u}}", std::string(name_of(scheme)).c_str(), port)
                : format("%s: {proxy: {local: 1, port: %u}}", std::string(name_of(scheme)).c_str(), port);
        return "--engine --host " + shell_quoted("{module: {" + module + "}}") + " --params " +
               shell_quoted(format("{vhosts: [{name: '/live', type: '%s'}]}", who));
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

/// The size that each sample description of a file gives, as mediainfo reads them, where it changes.
std::vector<std::string> described_sizes(const std::string& mp4_file) {
    const std::string details = run("mediainfo --Details=1 " + shell_quoted(mp4_file));
    std::vector<std::string> sizes;
    std::string width;
    for (std::string_view line : split(details, "\n")) {
        line = line.substr(std::min(line.find_first_not_of("0123456789ABCDEF "), line.size()));
        const bool is_width = line.starts_with("Width:"), is_height = line.starts_with("Height:");
        if (!is_width && !is_height) continue;
        const std::string_view value = line.substr(line.find_first_not_of(' ', line.find(':') + 1));
        const std::string number(value.substr(0, value.find(' ')));
        if (is_width) width = number;
        if (is_height && !width.empty() && (sizes.empty() || sizes.back() != width + 'x' + number)) {
            sizes.push_back(width + 'x' + number);
        }
    }
    return sizes;
}

/// Where pictures change their size: ffmpeg publishing to us, or through nginx, and each of our senders.
enum class sizes_from { h264, rtmp_ffmpeg, rtmp_nginx, rtmp, rtsp, rtdp, jutp };

class size_changes : public testing::TestWithParam<std::tuple<sizes_from, kind>> {
protected:
    sizes_from origin() const { return std::get<0>(GetParam()); }
    kind into() const { return std::get<1>(GetParam()); }

    std::string destination() const {
        if (into() == kind::playlist) return "{url: 'file://" + scratch_ / "out.m3u8" + "', seg: {duration: 1}}";
        return "{url: 'file://" + scratch_ / "out.mp4" + "'}";
    }

    std::vector<std::string> written() const {
        if (into() != kind::playlist) return {scratch_ / "out.mp4"};
        std::vector<std::string> segments;
        for (const auto& file : std::filesystem::recursive_directory_iterator(scratch_ / "out.m3u8.dat")) {
            if (file.path().extension() == ".mp4") segments.push_back(file.path());
        }
        std::ranges::sort(segments);
        return segments;
    }

    static std::string served(kind scheme, uint16_t port, const char* who) {
        const std::string module =
            scheme == kind::rtmp || scheme == kind::rtsp
                ? format("%s: {net: {port: %u}}", std::string(name_of(scheme)).c_str(), port)
                : format("%s: {proxy: {local: 1, port: %u}}", std::string(name_of(scheme)).c_str(), port);
        return "--engine --host " + shell_quoted("{module: {" + module + "}}") + " --params " +
               shell_quoted(format("{vhosts: [{name: '/live', type: '%s'}]}", who));
    }

    /// Records what arrives until the sizes have come, and gives what it recorded.
    std::vector<std::string> record() {
        const std::string sizes = scratch_ / "sizes.h264";
        make_size_changes(sizes, 50);
        const std::string raw = "{url: 'file://" + sizes + "', " + std::string(rates) + '}';
        const uint16_t port = free_port();
        switch (origin()) {
            case sizes_from::h264: {
                node middle("--headless --speaker null", "{src: [" + raw + "], dst: [" + destination() + "]}");
                EXPECT_TRUE(wait_until([&] { return middle.closed() || middle.played() >= 5800; }));
                middle.stop();
                break;
            }
            case sizes_from::rtmp_ffmpeg:
            case sizes_from::rtmp_nginx: {
                std::optional<nginx_rtmp> nginx;
                if (origin() == sizes_from::rtmp_nginx) nginx.emplace();
                node middle(origin() == sizes_from::rtmp_ffmpeg ? served(kind::rtmp, port, "in") : "--engine",
                            origin() == sizes_from::rtmp_ffmpeg
                                ? "{name: '/live/sink', keep: 1, dst: [" + destination() + "]}"
                                : "{src: [{url: '" + nginx->url("live/sink") + "'}], dst: [" + destination() + "]}");
                const std::string target =
                    nginx ? nginx->url("live/sink") : format("rtmp://127.0.0.1:%u/live/sink", port);
                ffmpeg("-re -i " + sizes + " -c copy -f flv " + target);
                middle.stop();
                break;
            }
            default: {
                const kind scheme = origin() == sizes_from::rtmp   ? kind::rtmp
                                    : origin() == sizes_from::rtsp ? kind::rtsp
                                    : origin() == sizes_from::rtdp ? kind::rtdp
                                                                   : kind::jutp;
                node feeder(served(scheme, port, "out"), "{name: '/live/feed', keep: 1, src: [" + raw + "]}");
                const std::string from =
                    format("%s://127.0.0.1:%u/live/feed", std::string(name_of(scheme)).c_str(), port);
                node middle("--engine",
                            "{src: [{url: '" + from + "', " + std::string(rates) + "}], dst: [" + destination() + "]}");
                EXPECT_TRUE(wait_until([&] { return middle.closed() || middle.played() >= 5000; }));
                middle.stop();
                feeder.stop();
                break;
            }
        }
        return written();
    }

    const temp_dir scratch_;
};

/// Every picture decodes, every reader sees as many, and the head names each size.
void expect_every_size(const std::vector<std::string>& files) {
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(judge(files, "v").errors, "");
    std::vector<std::string> sizes;
    for (const std::string& file : files) {
        const std::string probed =
            run("ffprobe -v error -select_streams v -count_packets -show_entries "
                "stream=nb_read_packets -of csv=p=0 " +
                shell_quoted(file));
        EXPECT_EQ(std::to_string(judge_by_other_readers(file).pictures) + '\n', probed) << file;
        for (const std::string& size : described_sizes(file)) {
            if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
        }
    }
    EXPECT_THAT(sizes, testing::Contains("640x360"));
    EXPECT_THAT(sizes, testing::Contains("320x240"));
    EXPECT_GE(sizes.size(), 2u);
}

/// What was recorded, played into a new recording, keeps every size.
TEST_P(size_changes, are_recorded_and_played_again_at_every_size) {
    const std::vector<std::string> files = record();
    expect_every_size(files);
    const std::string recorded = into() == kind::playlist ? scratch_ / "out.m3u8" : scratch_ / "out.mp4";
    const std::string played = "{url: 'file://" + recorded + "'}";
    {
        node copier("--engine", "{src: [" + played + "], dst: [{url: 'file://" + scratch_ / "copy.mp4" + "'}]}");
        ASSERT_TRUE(wait_until([&] { return copier.finished(); }));
        copier.stop();
    }
    expect_every_size({scratch_ / "copy.mp4"});
}

std::string_view name_of(sizes_from origin) {
    constexpr std::array<std::string_view, 7> names = {"h264", "ffmpeg_rtmp", "nginx_rtmp", "rtmp",
                                                       "rtsp", "rtdp",        "jutp"};
    return names.at(static_cast<size_t>(origin));
}

INSTANTIATE_TEST_SUITE_P(, size_changes,
                         testing::Combine(testing::Values(sizes_from::h264, sizes_from::rtmp_ffmpeg,
                                                          sizes_from::rtmp_nginx, sizes_from::rtmp, sizes_from::rtsp,
                                                          sizes_from::rtdp, sizes_from::jutp),
                                          testing::Values(kind::mp4, kind::playlist)),
                         [](const testing::TestParamInfo<size_changes::ParamType>& pair) {
                             return std::string(name_of(std::get<0>(pair.param))) + "_to_" +
                                    std::string(name_of(std::get<1>(pair.param)));
                         });

INSTANTIATE_TEST_SUITE_P(, together, testing::Combine(testing::ValuesIn(kinds), testing::ValuesIn(kinds)),
                         [](const testing::TestParamInfo<together::ParamType>& pair) {
                             return std::string(name_of(std::get<0>(pair.param))) + "_to_" +
                                    std::string(name_of(std::get<1>(pair.param)));
                         });

}  // namespace
}  // namespace jme::test

// Sound and picture from each kind of source to each kind of destination, every end a jme_host of its own. ffmpeg
// makes what is sent and judges what arrives.
#include <gmock/gmock.h>

#include <array>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <set>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "rtmp_kit/nginx.h"
#include "support/media_fixtures.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SLOWED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SLOWED_BY_SANITIZER 1
#endif
#endif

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
constexpr double max_kbps = 150;
/// At a rate other than a raw stream's default.
constexpr int clip_fps = 30;
const clip_options clip = {.seconds = 4, .fps = clip_fps, .extra = "-b:v 130k"};
/// What the camera gives.
constexpr int camera_width = 320, camera_height = 180, camera_fps = 25;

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
    size_t packets = 0;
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
        verdict.packets += static_cast<size_t>(packets);
        // A raw H.264 stream has no duration; its pictures come at the rate that its parameter sets state.
        if (!duration) duration = packets / judge_h264_rate(file).ffprobe_fps;
        verdict.seconds += *duration;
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

    std::string source() { return source_of(from(), clip, "", feeder_); }

    /// A source of `kind` playing `media`, its files named after `name`; a server of the stream goes into `feeder`.
    std::string source_of(kind scheme, const clip_options& media, const std::string& name,
                          std::optional<node>& feeder) const {
        const std::string clip_file = scratch_ / (name + "clip.mp4");
        switch (scheme) {
            case kind::devices:
                return format("{url: 'cam:0', cam: {width: %d, height: %d, fps: %d}}, {url: 'mic:0'}", camera_width,
                              camera_height, camera_fps);
            case kind::mp4: make_clip(clip_file, media); return file_stream(clip_file);
            case kind::playlist: {
                // Two segments of one format, each with its own key picture to begin with.
                clip_options half = media;
                half.seconds /= 2;
                make_clip(scratch_ / (name + "a.mp4"), half);
                make_clip(scratch_ / (name + "b.mp4"), half);
                write_file(scratch_ / (name + "list.m3u8"),
                           "#EXTM3U\n#EXTINF:2,\n" + name + "a.mp4\n#EXTINF:2,\n" + name + "b.mp4\n");
                return file_stream(scratch_ / (name + "list.m3u8"));
            }
            case kind::h264: {
                const std::string file = scratch_ / (name + "clip.h264");
                make_clip(file, media);
                return file_stream(file);
            }
            default: {
                // The clip is one scene repeated, which makes it cheap and lets it outlast any wait.
                const std::string scene = scratch_ / (name + "scene.mp4"), feed = scratch_ / (name + "feed.mp4");
                make_clip(scene, media);
                ffmpeg("-stream_loop 30 -i " + scene + " -c copy " + feed);
                const uint16_t port = free_port();
                feeder.emplace(serving(scheme, port, "out"),
                               "{name: '/live/feed', keep: 1, src: [" + file_stream(feed) + "]}");
                return "{url: '" + url(scheme, port, "feed") + "', " + std::string(rates) + '}';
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

    /// A copy of a file lasts as long as the pictures that it took did; what the camera gives is coded at the rate and
    /// the level that its parameter sets state, and within the bit rates of a sender that adapts.
    void expect_true_rates(const std::vector<std::string>& files, const stream_verdict& picture) const {
        if (is_file(from()) && to() != kind::h264) {
            const double taken = static_cast<double>(picture.packets) / clip_fps;
            EXPECT_NEAR(picture.seconds, taken, 0.05 * taken + static_cast<double>(files.size()) / clip_fps);
        }
        if (from() != kind::devices) return;
        const bool adapts = to() == kind::rtmp || to() == kind::rtsp || to() == kind::rtdp || to() == kind::jutp;
        std::string raw = files.back();
        if (to() != kind::h264) {
            raw = scratch_ / "stated.h264";
            ffmpeg("-i " + files.back() + " -map 0:v -c copy -bsf:v h264_mp4toannexb -y " + raw);
        }
        const h264_rate_verdict stated = judge_h264_rate(raw);
        EXPECT_EQ(stated.ffprobe_fps, camera_fps);
        EXPECT_EQ(stated.gstreamer_fps, camera_fps);
        // Without a sender's bounds, the encoder's own most bits.
        EXPECT_TRUE(
            h264_level_fits(stated.ffprobe_level, camera_width, camera_height, camera_fps, adapts ? max_kbps : 2048))
            << stated.ffprobe_level;
        EXPECT_EQ(stated.gstreamer_level, stated.ffprobe_level);
        if (adapts) {
            for (const std::string& file : files) EXPECT_LE(video_kbps(file), 1.1 * max_kbps) << file;
        }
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
    expect_true_rates(files, picture);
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
                node middle(origin() == sizes_from::rtmp_ffmpeg ? serving(kind::rtmp, port, "in") : "--engine",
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
                node feeder(serving(scheme, port, "out"), "{name: '/live/feed', keep: 1, src: [" + raw + "]}");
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

/// ffprobe's options that print the width and height of each picture, as "320,240" (and side data after them).
constexpr std::string_view each_picture_size =
    "-v error -select_streams v -show_entries frame=width,height -of csv=p=0 ";

std::optional<std::string> picture_size_in(std::string_view line) {
    const auto fields = split(line, ",");
    if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
    return std::string(fields[0]) + 'x' + std::string(fields[1]);
}

/// The size of each picture in some files, played one after another, as ffprobe decodes them.
std::vector<std::string> picture_sizes(const std::vector<std::string>& files) {
    std::vector<std::string> sizes;
    for (const std::string& file : files) {
        const std::string decoded = run("ffprobe " + std::string(each_picture_size) + shell_quoted(file));
        for (const std::string_view line : split(decoded, "\n")) {
            if (const std::optional<std::string> size = picture_size_in(line)) sizes.push_back(*size);
        }
    }
    return sizes;
}

/// Runs of one size, such as "50 320x240", in the order of the pictures.
std::vector<std::string> runs_of(const std::vector<std::string>& sizes) {
    std::vector<std::pair<std::string, int>> runs;
    for (const std::string& size : sizes) {
        if (runs.empty() || runs.back().first != size) runs.emplace_back(size, 0);
        ++runs.back().second;
    }
    std::vector<std::string> named;
    for (const auto& [size, count] : runs) named.push_back(std::to_string(count) + ' ' + size);
    return named;
}

/// A player of an RTMP stream that prints the size of each picture that it decodes, one line each, and its complaints.
class rtmp_viewer {
public:
    enum class program { ffprobe, gstreamer };

    rtmp_viewer(program which, const std::string& url)
        : which_(which),
          process_(which == program::ffprobe
                       // It looks for streams that might still come over 5 s of stream time, longer than some files.
                       ? "exec stdbuf -oL ffprobe -analyzeduration 1000000 " + std::string(each_picture_size) +
                             shell_quoted(url) + " 2>&1"
                       // One thread, so that the decoder gives each picture out before the next arrives.
                       : "exec gst-launch-1.0 -v rtmp2src location=" + shell_quoted(url) +
                             " ! flvdemux name=d d.video ! h264parse ! avdec_h264 max-threads=1 ! "
                             "fakesink silent=false 2>&1") {}

    /// Each picture's size so far, and every other line that it printed.
    std::vector<std::string> sizes() const { return read().first; }
    std::string complaints() const { return read().second; }
    bool running() { return process_.running(); }
    std::string_view name() const { return which_ == program::ffprobe ? "ffprobe" : "GStreamer"; }
    std::string output() const { return process_.output(); }

private:
    std::pair<std::vector<std::string>, std::string> read() const {
        std::vector<std::string> sizes;
        std::string complaints;
        const std::string output = process_.output();
        for (const std::string_view line : split(output, "\n")) {
            if (which_ == program::ffprobe) {
                if (const std::optional<std::string> size = picture_size_in(line)) {
                    sizes.push_back(*size);
                } else if (!trim(line).empty()) {
                    complaints += std::string(line) + '\n';
                }
                continue;
            }
            if (line.find("WARNING") != std::string_view::npos || line.find("ERROR") != std::string_view::npos) {
                complaints += std::string(line) + '\n';
            }
            // A picture of 4:2:0 is 1.5 bytes a pixel, which tells these sizes apart.
            if (line.find("chain") == std::string_view::npos ||
                line.find("(fakesink0:sink)") == std::string_view::npos) {
                continue;
            }
            const size_t open = line.find("(", line.find("(fakesink0:sink)") + 1);
            const size_t bytes = std::stoul(std::string(line.substr(open + 1)));
            sizes.push_back(bytes == 320 * 240 * 3 / 2   ? "320x240"
                            : bytes == 640 * 360 * 3 / 2 ? "640x360"
                                                         : std::to_string(bytes) + " bytes");
        }
        return {sizes, complaints};
    }

    program which_;
    peer process_;
};

/// What was recorded, played into a new recording and out over RTMP to other players, keeps every size.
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

    // The file waits until both players have come, so that each sees it from its first picture.
    const std::vector<std::string> recorded_sizes = picture_sizes(files);
    const uint16_t port = free_port();
    page_host server(serving(kind::rtmp, port, "out"),
                     "var id = create({name: '/live/again', src: [{url: 'file://" + recorded + R"(', pause: 1}]});
                      var viewers = 0;
                      on("notify", function (event) {
                          if (event.code == "create" && ++viewers == 2) ctrl(id, "play");
                      });
                      console.log("serving ;");)");
    server.expect("serving ;");
    const std::string url = format("rtmp://127.0.0.1:%u/live/again", port);
    std::array<rtmp_viewer, 2> viewers = {rtmp_viewer(rtmp_viewer::program::ffprobe, url),
                                          rtmp_viewer(rtmp_viewer::program::gstreamer, url)};
    // The stream stays when its file ends: a player has seen it all once it has as many pictures.
    (void)wait_until([&] {
        return std::ranges::all_of(viewers, [&](rtmp_viewer& viewer) {
            return viewer.sizes().size() >= recorded_sizes.size() || !viewer.running();
        });
    });
    for (const rtmp_viewer& viewer : viewers) {
        EXPECT_EQ(runs_of(viewer.sizes()), runs_of(recorded_sizes)) << viewer.name() << "\n" << viewer.output();
        EXPECT_EQ(viewer.complaints(), "") << viewer.name();
    }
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

/// A page that plays each request to the canvas and the speaker, printing the least that any of them has played.
std::string playing_script(const std::vector<std::string>& sources) {
    std::string script = "var ids = [];";
    for (const std::string& source : sources) {
        script += "ids.push(create({src: [" + source + "], dst: [{url: 'data://'}]}));";
    }
    return script + R"(
        setInterval(function () {
            var least = 1e9;
            for (var i = 0; i < ids.length; ++i) {
                least = Math.min(least, (ctrl(ids[i], "query").data || {}).played_duration || 0);
            }
            var shown = (ctrl(ids[0], "pic.query").data || {}).chl || {};
            console.log("played " + least + " shown " + shown.width + "x" + shown.height + " ;");
        }, 50);)";
}

/// The middle of what the page last printed between `word` and the next space.
std::string last_said(const std::string& output, std::string_view word) {
    const size_t at = output.rfind(word);
    if (at == std::string::npos) return {};
    const size_t begin = at + word.size();
    return output.substr(begin, output.find(' ', begin) - begin);
}

std::vector<int16_t> speaker_samples(const std::string& wav) {
    const temp_dir scratch;
    ffmpeg("-i " + shell_quoted(wav) + " -f s16le -ac 1 -ar 16000 " + shell_quoted(scratch / "pcm"));
    const std::string bytes = read_file(scratch / "pcm");
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

/// The amplitude of a tone in each 10 ms of 16 kHz sound.
std::vector<double> tone_levels(const std::vector<int16_t>& samples, int hz) {
    constexpr size_t window = 160;
    std::vector<double> levels;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        std::complex<double> sum;
        for (size_t n = 0; n < window; ++n) {
            sum += static_cast<double>(samples[start + n]) *
                   std::polar(1.0, -2 * std::numbers::pi * hz * double(n) / 16000);
        }
        levels.push_back(2 * std::abs(sum) / window);
    }
    return levels;
}

/// The level of a tone where it sounds, and its longest gap from its first sound to its last, in 10 ms steps.
struct tone_verdict {
    double level = 0;
    size_t sounding = 0;
    size_t span = 0;  ///< from the first sound judged to the last
    size_t longest_gap = 0;
    size_t gap_at = 0;  ///< where the longest gap begins
};

/// A stream from a server may start in bursts that the speaker outruns, alone as much as with others; it is judged
/// from `settled` 10 ms steps after its first sound.
tone_verdict judge_tone(const std::vector<int16_t>& samples, int hz, double expected_level, size_t settled = 0) {
    const std::vector<double> levels = tone_levels(samples, hz);
    const auto sounds = [&](double level) { return level >= expected_level / 2; };
    auto first = std::ranges::find_if(levels, sounds);
    first += std::min<ptrdiff_t>(levels.end() - first, settled);
    const auto last = std::ranges::find_if(levels.rbegin(), levels.rend(), sounds).base();
    tone_verdict verdict;
    verdict.span = std::max<ptrdiff_t>(last - first, 0);
    double sum = 0;
    for (auto it = first, gap = first; it < last; ++it) {
        if (!sounds(*it)) {
            if (static_cast<size_t>(it - gap + 1) > verdict.longest_gap) {
                verdict.longest_gap = it - gap + 1;
                verdict.gap_at = gap - levels.begin();
            }
            continue;
        }
        gap = it + 1;
        sum += *it;
        ++verdict.sounding;
    }
    verdict.level = verdict.sounding == 0 ? 0 : sum / double(verdict.sounding);
    return verdict;
}

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

/// Each source by itself into the devices of one page: what the user sees and hears is what the stream holds.
class seen_and_heard : public together {};

TEST_P(seen_and_heard, two_sounds_at_once_are_both_heard_whole_at_their_own_levels) {
    const std::array tones = {440, 1000};
    std::vector<std::string> sources;
    std::array<std::optional<node>, tones.size()> feeders;
    std::array<double, tones.size()> alone{};
    for (size_t i = 0; i < tones.size(); ++i) {
        // One comes at the speaker's rate, the other through the resampler.
        // A server loops its clip, and the sound of each loop begins with the encoder's silent lead-in, so it plays
        // one that outlasts the case.
        const clip_options sound = {.seconds = is_file(from()) ? 3.0 : 20.0,
                                    .width = 160,
                                    .height = 96,
                                    .sample_rate = i == 0 ? 16000 : 44100,
                                    .tone_hz = tones[i],
                                    .extra = "-b:v 100k"};
        const std::string name = std::to_string(tones[i]);
        sources.push_back(source_of(from(), sound, name, feeders[i]));
        make_clip(scratch_ / (name + "alone.mp4"), sound);
        const std::vector<int16_t> theirs = speaker_samples(scratch_ / (name + "alone.mp4"));
        alone[i] = judge_tone(theirs, tones[i], 0.25 * 32768).level;
    }
    page_host middle("--headless --speaker " + scratch_ / "speaker.wav", playing_script(sources));
    const auto played = [&] {
        const std::string said = last_said(middle.process().output(), "played ");
        return said.empty() ? 0 : std::stoi(said);
    };
    ASSERT_TRUE(wait_until([&] { return played() >= 2700; })) << middle.process().output();
    middle.stop();

    const std::vector<int16_t> heard = speaker_samples(scratch_ / "speaker.wav");
    for (size_t i = 0; i < tones.size(); ++i) {
        const tone_verdict verdict = judge_tone(heard, tones[i], alone[i], is_file(from()) ? 0 : 50);
        EXPECT_NEAR(decibels(verdict.level / alone[i]), 0, 1) << tones[i] << " Hz";
        // A sanitized host on a busy machine does not keep real time, alone as much as with others; the sound must
        // still be there nearly throughout.
#ifdef SLOWED_BY_SANITIZER
        constexpr size_t longest_gap = 15;
#else
        constexpr size_t longest_gap = 1;
#endif
        EXPECT_GE(verdict.sounding * 10, verdict.span * 9) << tones[i] << " Hz";
        EXPECT_LE(verdict.longest_gap, longest_gap)
            << tones[i] << " Hz, at " << verdict.gap_at * 10 << " ms of " << heard.size() / 16 << " ms";
        EXPECT_GE(verdict.sounding, is_file(from()) ? 200U : 150U) << tones[i] << " Hz";
    }
}

/// How close the luma that the canvas painted comes to one of ffmpeg's pictures of a file, wherever on the canvas it
/// lies: the best PSNR, in decibels.
double best_luma_psnr(const rgb_picture& shown, const std::string& file, int width, int height) {
    const temp_dir scratch;
    ffmpeg("-i " + shell_quoted(file) + " -f rawvideo -pix_fmt yuv420p " + shell_quoted(scratch / "yuv"));
    const std::string pictures = read_file(scratch / "yuv");
    const size_t luma = size_t(width) * height, picture = luma * 3 / 2;
    double best = 0;
    for (int top = 0; top + height <= shown.height; ++top) {
        for (int left = 0; left + width <= shown.width; ++left) {
            for (size_t start = 0; start + picture <= pictures.size(); start += picture) {
                double squared = 0;
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const auto [r, g, b] = shown.at(left + x, top + y);
                        const double painted = 0.299 * r + 0.587 * g + 0.114 * b;
                        squared += std::pow(painted - static_cast<uint8_t>(pictures[start + size_t(y) * width + x]), 2);
                    }
                }
                best = std::max(best, 10 * std::log10(255.0 * 255.0 / std::max(squared / double(luma), 1e-6)));
            }
        }
    }
    return best;
}

TEST_P(seen_and_heard, pictures_of_any_even_size_show_whole_at_their_own_size) {
    // The canvas is at least 16 pixels on each side.
    constexpr int least_side = 16;
    for (const auto& [width, height] : {std::pair{854, 480}, {1366, 768}, {18, 10}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const clip_options still = {
            .seconds = 2, .width = width, .height = height, .fps = 10, .still = true, .extra = "-b:v 130k"};
        std::optional<node> feeder;
        const std::string source = source_of(from(), still, size, feeder);
        const std::string canvas =
            std::to_string(std::max(width, least_side)) + "x" + std::to_string(std::max(height, least_side));
        page_host middle("--headless --size " + canvas + " --snapshot " + scratch_ / (size + ".bmp"),
                         playing_script({source}));
        ASSERT_TRUE(wait_until([&] {
            const std::string said = last_said(middle.process().output(), "played ");
            return !said.empty() && std::stoi(said) >= 1500;
        })) << middle.process().output();
        EXPECT_EQ(last_said(middle.process().output(), "shown "), size);
        middle.stop();

        // The same picture as the source's, which may have gone to a server.
        const std::string file = scratch_ / (size + "alone.mp4");
        make_clip(file, still);
        EXPECT_GE(best_luma_psnr(rgb_picture(scratch_ / (size + ".bmp")), file, width, height), 40) << size;
    }
}

TEST(file_with_b_pictures, plays_to_its_last_picture) {
    const temp_dir scratch;
    const std::string file = scratch / "clip.mp4";
    constexpr int pictures = 50;
    make_clip(file, {.seconds = pictures / 25.0, .b_pictures = 3, .audio = false});
    page_host middle("--headless", "var id = create({src: [{url: 'file://" + file + R"('}], dst: [{url: 'data://'}]});
                      on("notify", function (event) {
                          if (JSON.stringify(event).indexOf("notify.whole.finished") >= 0) console.log("finished ;");
                      });
                      setInterval(function () {
                          console.log("frames " + ((ctrl(id, "query").data || {}).video_frames || 0) + " ;");
                      }, 50);)");
    ASSERT_TRUE(middle.process().wait_for_output("finished ;")) << middle.process().output();
    const auto frames = [&] { return std::stoi(last_said(middle.process().output(), "frames ")); };
    // Whatever follows the notice is quick; a decoder that holds pictures back never gives them.
    (void)wait_until([&] { return frames() >= pictures; }, std::chrono::seconds(2));
    middle.stop();
    EXPECT_EQ(frames(), pictures);
}

/// The level of a tone in decibels of full scale, over the whole of some sound.
double tone_db(const std::vector<int16_t>& samples, int hz) {
    std::complex<double> sum;
    for (size_t n = 0; n < samples.size(); ++n) {
        sum += static_cast<double>(samples[n]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(n) / 16000);
    }
    return decibels(2 * std::abs(sum) / double(samples.size()) / 32768);
}

TEST(nellymoser, at_8000_hz_from_a_server_plays_without_a_mirror_of_its_tone) {
    const temp_dir scratch;
    const std::string tone = scratch / "tone.flv";
    ffmpeg("-f lavfi -i 'sine=f=440:r=8000' -af volume=4 -t 20 -c:a nellymoser -ar 8000 -f flv " + tone);
    nginx_rtmp server;
    peer publisher(format("ffmpeg -nostdin -v error -re -i %s -c copy -f flv %s", shell_quoted(tone).c_str(),
                          server.url("live/tone").c_str()));
    server.wait_for("publish", "tone");
    page_host speaker("--headless --speaker " + scratch / "speaker.wav",
                      playing_script({"{url: '" + server.url("live/tone") + "'}"}));
    ASSERT_TRUE(wait_until([&] {
        const std::string said = last_said(speaker.process().output(), "played ");
        return !said.empty() && std::stoi(said) >= 3000;
    })) << speaker.process().output();
    speaker.stop();

    const std::vector<int16_t> heard = speaker_samples(scratch / "speaker.wav");
    const double level = tone_db(heard, 440);
    EXPECT_GT(level, -30);
    EXPECT_LT(tone_db(heard, 8000 - 440), level - 50);
}

INSTANTIATE_TEST_SUITE_P(, seen_and_heard,
                         testing::Combine(testing::Values(kind::mp4, kind::rtmp, kind::rtsp, kind::rtdp, kind::jutp),
                                          testing::Values(kind::devices)),
                         [](const testing::TestParamInfo<together::ParamType>& pair) {
                             return std::string(name_of(std::get<0>(pair.param)));
                         });

}  // namespace
}  // namespace jme::test

#include "support/media_fixtures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "jcore/container/bits.h"
#include "jcore/text/string_ex.h"
#include "support/peer.h"

namespace jme::test {
namespace {

constexpr std::string_view start_code("\0\0\1", 3);

std::vector<std::string> frame_hashes(const std::string& name, const std::string& options) {
    const temp_dir scratch;
    ffmpeg("-i " + shell_quoted(name) + ' ' + options + " -f framemd5 " + shell_quoted(scratch / "hashes"));

    constexpr size_t hash_column = 5;
    std::vector<std::string> hashes;
    const std::string table = read_file(scratch / "hashes");
    for (const std::string_view line : split(table, "\n")) {
        if (!line.starts_with('#')) hashes.emplace_back(split(line, ", ").at(hash_column));
    }
    return hashes;
}

}  // namespace

std::string ffmpeg(const std::string& arguments) {
    return run("exec ffmpeg -nostdin -y -v warning " + arguments);
}

void make_clip(const std::string& name, clip_options options) {
    std::string inputs;
    std::string coding;
    if (options.video && !name.ends_with(".aac")) {
        inputs += format("-f lavfi -i testsrc2=size=%dx%d:rate=%d ", options.width, options.height, options.fps);
        coding += format("-c:v libx264 -preset veryfast -threads 1 -pix_fmt yuv420p -bf %d -g %d -sc_threshold 0 ",
                         options.b_pictures, options.key_interval);
    }
    if (options.audio && !name.ends_with(".h264")) {
        inputs += format("-f lavfi -i 'aevalsrc=0.4*sin(2*PI*(300+37*t)*t):s=%d' ", options.sample_rate);
        coding += format("-c:a aac -aac_pns 0 -ac %d ", options.channels);
    }
    ffmpeg(inputs + coding + format("-t %f ", options.seconds) + options.extra + ' ' + shell_quoted(name));
}

void make_size_changes(const std::string& h264_file, int pictures) {
    std::string joined;
    const std::string part = h264_file + ".part.h264";
    for (const auto& [width, height] : {std::pair(320, 240), {640, 360}, {320, 240}}) {
        make_clip(part, {.seconds = pictures / 25.0,
                         .width = width,
                         .height = height,
                         .audio = false,
                         .extra = "-x264-params aud=1"});
        joined += read_file(part);
    }
    std::filesystem::remove(part);
    write_file(h264_file, joined);
}

h264_stream read_h264(const std::string& annex_b_file) {
    enum nal_type { slice = 1, idr_slice = 5, sps = 7, pps = 8 };

    h264_stream stream;
    const std::string content = read_file(annex_b_file);
    for (size_t at = content.find(start_code); at != std::string::npos;) {
        const size_t begin = at + start_code.size();
        at = content.find(start_code, begin);
        const byte_span unit = bytes_of(trim_right(std::string_view(content).substr(begin, at - begin), {"\0", 1}));
        if (unit.size() < 2) continue;

        const int type = unit[0] & 0x1f;
        if (type == sps && stream.sps.empty()) stream.sps = to_vector(unit);
        if (type == pps && stream.pps.empty()) stream.pps = to_vector(unit);
        if (type != slice && type != idr_slice) continue;

        const bool starts_at_first_macroblock = unit[1] & 0x80;
        if (starts_at_first_macroblock || stream.pictures.empty()) stream.pictures.push_back({{}, type == idr_slice});
        byte_writer(stream.pictures.back().data).be32(static_cast<uint32_t>(unit.size())).put(unit);
    }
    return stream;
}

void write_h264(const std::string& annex_b_file, const h264_stream& stream) {
    byte_vector content;
    const auto put = [&](byte_span unit) {
        if (!unit.empty()) byte_writer(content).be32(1).put(unit);
    };
    put(stream.sps);
    put(stream.pps);
    for (const h264_picture& picture : stream.pictures) {
        for (byte_reader in(picture.data); !in.empty();) put(in.take(in.be32()));
    }
    write_file(annex_b_file, text_of(content));
}

std::vector<byte_vector> read_adts(const std::string& name) {
    std::vector<byte_vector> frames;
    const std::string content = read_file(name);
    for (byte_reader in(bytes_of(content)); !in.empty();) {
        bit_reader header(in.rest());
        const bool in_sync = header.read(12) == 0xfff;
        header.skip(18);
        frames.push_back(to_vector(in.take(header.read(13))));
        if (!in_sync || frames.back().empty()) throw std::runtime_error("not ADTS: " + name);
    }
    return frames;
}

std::vector<std::string> picture_hashes(const std::string& name) {
    return frame_hashes(name, "-map 0:v:0 -fps_mode passthrough -autoscale 0 -pix_fmt yuv420p");
}

std::vector<std::string> aac_frame_hashes(const std::string& name) {
    return frame_hashes(name, "-map 0:a:0 -c copy -bsf:a aac_adtstoasc");
}

other_readers_verdict judge_by_other_readers(const std::string& mp4_file) {
    const std::string name = shell_quoted(mp4_file);
    other_readers_verdict verdict;
    const auto decode = [&](const char* pad, const char* decoders) {
        const std::string log =
            run("timeout 60 gst-launch-1.0 -v filesrc location=" + name + " ! qtdemux name=d d." + pad +
                " ! identity silent=false ! " + decoders + " ! fakesink silent=false 2>&1 || true");
        size_t buffers = 0;
        for (const std::string_view line : split(log, "\n")) {
            if (line.find("chain ") != std::string_view::npos &&
                line.find("(fakesink0:sink)") != std::string_view::npos) {
                ++buffers;
            }
            if (line.find("stream-start") != std::string_view::npos &&
                line.find("GST_STREAM_FLAG_UNSELECT") != std::string_view::npos) {
                verdict.none_unselected = false;
            }
        }
        return buffers;
    };
    verdict.pictures = decode("video_0", "h264parse ! avdec_h264");
    verdict.sounds = decode("audio_0", "aacparse ! faad");

    const auto probe = [&](const char* entries) {
        std::string text = run("ffprobe -v error -show_entries " + std::string(entries) + " -of csv=p=0 " + name);
        std::ranges::replace(text, '\n', ' ');
        return std::string(trim_right(text, " "));
    };
    verdict.streams = probe("stream=codec_type,width,height:stream_disposition=default");
    verdict.duration_s = std::stod("0" + probe("format=duration"));

    verdict.mediainfo_duration_s = std::stod("0" + run("mediainfo '--Output=General;%Duration%' " + name)) / 1000;
    const std::string tracks = run("mediainfo --Output=JSON " + name);
    for (size_t at = 0; (at = tracks.find(R"("Default": "No")", at)) != std::string::npos; ++at) {
        ++verdict.mediainfo_disabled;
    }
    return verdict;
}

namespace {

std::vector<int64_t> picture_times(const std::string& name, const char* entry) {
    const std::string listing =
        run(format("ffprobe -v error -select_streams v:0 -show_entries packet=%s -of csv=p=0 ", entry) +
            shell_quoted(name));
    std::vector<int64_t> times;
    for (const std::string_view line : split(listing, "\n")) {
        if (!line.empty()) times.push_back(std::llround(std::stod(std::string(line)) * 1000));
    }
    return times;
}

}  // namespace

track_start start_of(const std::string& mp4_file, const std::string& stream) {
    const std::string name = shell_quoted(mp4_file);
    const std::string seconds =
        run("ffprobe -v error -select_streams " + stream + ":0 -show_entries stream=start_time -of csv=p=0 " + name);
    const std::string kind = stream == "v" ? "Video" : "Audio";
    const std::string delay = run("mediainfo '--Output=" + kind + ";%Source_Delay%' " + name);
    const auto number = [](std::string_view text) { return std::string(trim_right(text, "\n")); };
    const std::string start = number(seconds), delay_ms = number(delay);
    return {start.empty() ? 0 : std::llround(std::stod(start) * 1000), delay_ms.empty() ? 0 : std::stoll(delay_ms)};
}

std::vector<int64_t> presentation_times(const std::string& name) {
    return picture_times(name, "pts_time");
}

std::vector<int64_t> decode_times(const std::string& name) {
    return picture_times(name, "dts_time");
}

bool is_run_of(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return !std::ranges::search(whole, part).empty();
}

}  // namespace jme::test

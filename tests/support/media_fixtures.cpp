/*
 * Makes small clips with ffmpeg's synthetic sources, takes elementary streams apart and puts them
 * back together, and measures media files with outside tools, so that tests can compare results
 * against independent readers. Most functions build a shell command, pass it to run and parse the
 * printed text; the H.264 and ADTS readers work on the bytes directly. Paths are shell-quoted
 * before they enter a command, whereas option strings go in as written. The functions share no
 * state beyond the files they are given, so a clip has to be on disk before anything can probe it.
 */
#include "support/media_fixtures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "jcore/container/bits.h"
#include "jcore/text/string_ex.h"
#include "support/peer.h"

namespace jme::test {
namespace {

// The length is spelled out because the literal begins with NUL; a view built from the pointer
// alone would be empty.
constexpr std::string_view start_code("\0\0\1", 3);

// Has ffmpeg write one hash row per frame into a scratch directory, then returns the hashes in
// file order. The options decide whether decoded pictures or coded packets are hashed.
std::vector<std::string> frame_hashes(const std::string& name, const std::string& options) {
    const temp_dir scratch;
    ffmpeg("-i " + shell_quoted(name) + ' ' + options + " -f framemd5 " + shell_quoted(scratch / "hashes"));

    // A row reads stream, dts, pts, duration, size, hash, so the hash has index 5. Rows starting
    // with '#' are the table's header.
    constexpr size_t hash_column = 5;
    std::vector<std::string> hashes;
    const std::string table = read_file(scratch / "hashes");
    for (const std::string_view line : split(table, "\n")) {
        if (!line.starts_with('#')) hashes.emplace_back(split(line, ", ").at(hash_column));
    }
    return hashes;
}

/// "30/1" and what follows it; 0 when there is none.
double fraction(std::string_view text) {
    // The comma is a separator too, so text cut from the middle of a caps string works: "30/1,
    // width" gives 30 and 1, and "30000/1001" gives about 29.97.
    const std::vector<std::string_view> parts = split(text, "/,");
    if (parts.size() < 2) return 0;
    const double denominator = std::stod(std::string(parts[1]));
    // ffprobe writes an unknown rate as "0/0", which becomes 0 here instead of a division by zero.
    return denominator > 0 ? std::stod(std::string(parts[0])) / denominator : 0;
}

}  // namespace

// Returns the fields in the order ffprobe prints them, with keys repeated when several packets are
// listed. Callers rely on that order to tell where one packet ends and the next begins.
std::vector<std::pair<std::string, std::string>> probe_video(const std::string& name, const std::string& entries) {
    const std::string listing = run("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                    " -of default=nw=1 " + shell_quoted(name));
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::string_view line : split(listing, "\n")) {
        // take_until also moves line past the "=", so what is left in line is the value; the key
        // must be taken first.
        const std::string_view key = take_until(line, "=");
        fields.emplace_back(key, line);
    }
    return fields;
}

// -y overwrites an existing output without asking, and -nostdin keeps ffmpeg from waiting for
// input. The arguments are shell text, so callers quote their paths.
std::string ffmpeg(const std::string& arguments) {
    return run("exec ffmpeg -nostdin -y -v warning " + arguments);
}

// The file extension overrides the options: ".aac" gets no video and ".h264" no audio. Inputs and
// codec settings are gathered separately because ffmpeg wants each input named before the output
// options.
void make_clip(const std::string& name, clip_options options) {
    std::string inputs;
    std::string coding;
    if (options.video && !name.ends_with(".aac")) {
        // For a still clip, trim keeps one frame and loop repeats it endlessly; -t ends the clip
        // later.
        inputs += format("-f lavfi -i testsrc2=size=%dx%d:rate=%d%s ", options.width, options.height, options.fps,
                         options.still ? ",trim=end_frame=1,loop=loop=-1:size=1" : "");
        // With scene-cut detection off, key pictures follow key_interval and not the content.
        coding += format("-c:v libx264 -preset veryfast -threads 1 -pix_fmt yuv420p -bf %d -g %d -sc_threshold 0 ",
                         options.b_pictures, options.key_interval);
    }
    if (options.audio && !name.ends_with(".h264")) {
        if (options.tone_hz != 0) {
            inputs += format("-f lavfi -i 'aevalsrc=0.25*sin(2*PI*%d*t):s=%d' ", options.tone_hz, options.sample_rate);
        } else {
            // A rising sweep, so that stretches of sound differ from each other: the phase
            // 300t+37t² gives a pitch of 300+74t Hz, which is 448 Hz after 2 s. The quotes keep
            // the shell away from the parentheses and asterisks.
            inputs += format("-f lavfi -i 'aevalsrc=0.4*sin(2*PI*(300+37*t)*t):s=%d' ", options.sample_rate);
        }
        // Perceptual noise substitution is off because decoders fill such bands with noise of
        // their own, which would make decoded sound differ.
        coding += format("-c:a aac -aac_pns 0 -ac %d ", options.channels);
    }
    // The sources have no end, so -t sets the length. The extra options come after the built-in
    // ones and can therefore override them.
    ffmpeg(inputs + coding + format("-t %f ", options.seconds) + options.extra + ' ' + shell_quoted(name));
}

// One second of grey with noise that changes from frame to frame, which leaves an encoder little
// to predict from.
void make_noise(const std::string& y4m_file, int width, int height, int fps) {
    ffmpeg(
        format("-f lavfi -i color=gray:%dx%d:r=%d:d=1,noise=alls=40:allf=t+u -pix_fmt yuv420p ", width, height, fps) +
        shell_quoted(y4m_file));
}

// Encodes three clips of different sizes and appends their bytes. This works because a raw Annex B
// stream has no file header and each part brings its own parameter sets and starts with a key
// picture.
void make_size_changes(const std::string& h264_file, int pictures) {
    std::string joined;
    const std::string part = h264_file + ".part.h264";
    for (const auto& [width, height] : {std::pair(320, 240), {640, 360}, {320, 240}}) {
        // The length assumes that clip_options defaults to 25 pictures a second: 10 pictures make
        // 0.4 s.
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

// Splits the stream at its start codes, keeps the first SPS and PPS, and groups slices into
// pictures with a four-byte length before each slice. Other units, such as delimiters and SEI, are
// dropped.
h264_stream read_h264(const std::string& annex_b_file) {
    enum nal_type { slice = 1, idr_slice = 5, sps = 7, pps = 8 };

    h264_stream stream;
    const std::string content = read_file(annex_b_file);
    for (size_t at = content.find(start_code); at != std::string::npos;) {
        const size_t begin = at + start_code.size();
        at = content.find(start_code, begin);
        // For the last unit at is npos, and substr clamps the huge count to the end. Trimming
        // zeros also removes the first byte of a following four-byte start code; a NAL unit itself
        // never ends in zero.
        const byte_span unit = bytes_of(trim_right(std::string_view(content).substr(begin, at - begin), {"\0", 1}));
        if (unit.size() < 2) continue;

        // The low five bits hold the type: 0x67 gives 7, an SPS, and 0x65 gives 5, an IDR slice.
        const int type = unit[0] & 0x1f;
        if (type == sps && stream.sps.empty()) stream.sps = to_vector(unit);
        if (type == pps && stream.pps.empty()) stream.pps = to_vector(unit);
        if (type != slice && type != idr_slice) continue;

        // The slice header opens with first_mb_in_slice in Exp-Golomb code, where 0 is a single 1
        // bit. A set top bit therefore means macroblock 0, the start of a new picture.
        const bool starts_at_first_macroblock = unit[1] & 0x80;
        if (starts_at_first_macroblock || stream.pictures.empty()) stream.pictures.push_back({{}, type == idr_slice});
        byte_writer(stream.pictures.back().data).be32(static_cast<uint32_t>(unit.size())).put(unit);
    }
    return stream;
}

// The reverse of read_h264: each length prefix becomes a start code 00 00 00 01, and the parameter
// sets are written once, ahead of the pictures.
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

// Cuts the file into frames by the length in each header. The frames keep their ADTS headers,
// since that length counts them.
std::vector<byte_vector> read_adts(const std::string& name) {
    std::vector<byte_vector> frames;
    const std::string content = read_file(name);
    for (byte_reader in(bytes_of(content)); !in.empty();) {
        bit_reader header(in.rest());
        const bool in_sync = header.read(12) == 0xfff;
        // 12 sync bits and these 18 put the reader at bit 30, where the 13-bit frame length
        // begins.
        header.skip(18);
        frames.push_back(to_vector(in.take(header.read(13))));
        // A zero length would never advance the reader, so it has to end the loop as an error.
        if (!in_sync || frames.back().empty()) throw std::runtime_error("not ADTS: " + name);
    }
    return frames;
}

// Passthrough stops ffmpeg from repeating or dropping pictures to even out the rate, and
// -autoscale 0 leaves pictures at their own size when it changes mid-stream.
std::vector<std::string> picture_hashes(const std::string& name) {
    return frame_hashes(name, "-map 0:v:0 -fps_mode passthrough -autoscale 0 -pix_fmt yuv420p");
}

// Hashes the coded frames without decoding them. The filter strips ADTS headers, so the same
// frames compare equal whether they come from .aac or MP4.
std::vector<std::string> aac_frame_hashes(const std::string& name) {
    return frame_hashes(name, "-map 0:a:0 -c copy -bsf:a aac_adtstoasc");
}

other_readers_verdict judge_by_other_readers(const std::string& mp4_file) {
    const std::string name = shell_quoted(mp4_file);
    other_readers_verdict verdict;
    // Plays one track through GStreamer and returns how many buffers reach the sink. "|| true"
    // hides the exit status, so a broken pipeline shows up as a low count.
    const auto decode = [&](const char* pad, const char* decoders) {
        const std::string log =
            run("timeout 60 gst-launch-1.0 -v filesrc location=" + name + " ! qtdemux name=d d." + pad +
                " ! identity silent=false ! " + decoders + " ! fakesink silent=false 2>&1 || true");
        size_t buffers = 0;
        for (const std::string_view line : split(log, "\n")) {
            // The identity element logs "chain" lines as well, so the sink's name is needed to
            // avoid counting buffers twice.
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
    // The leading "0" turns an empty answer into 0 and leaves a number such as "12.5" unchanged.
    verdict.duration_s = std::stod("0" + probe("format=duration"));

    verdict.mediainfo_duration_s = std::stod("0" + run("mediainfo '--Output=General;%Duration%' " + name)) / 1000;
    const std::string tracks = run("mediainfo --Output=JSON " + name);
    for (size_t at = 0; (at = tracks.find(R"("Default": "No")", at)) != std::string::npos; ++at) {
        ++verdict.mediainfo_disabled;
    }
    return verdict;
}

// Divides the summed packet sizes by the summed durations: 50000 bytes over 2 s are 200 kbit/s.
// Without any duration the result is 0.
double video_kbps(const std::string& name) {
    double bytes = 0, seconds = 0;
    for (const auto& [key, value] : probe_video(name, "packet=size,duration_time")) {
        if (key == "size") bytes += std::stod(value);
        if (key == "duration_time") seconds += std::stod(value);
    }
    return seconds > 0 ? bytes * 8 / seconds / 1000 : 0;
}

double video_kbps_by_mediainfo(const std::string& mp4_file) {
    // Its "BitRate" is the one that the file states.
    const std::string figures = run("mediainfo '--Output=Video;%StreamSize% %Duration%' " + shell_quoted(mp4_file));
    // The size is in bytes and the duration in milliseconds, so bytes * 8 / ms is already kbit/s.
    // If either figure is missing, the count is not two and the result is 0.
    const std::vector<std::string_view> fields = split(figures, " \n");
    if (fields.size() != 2) return 0;
    return std::stod(std::string(fields[0])) * 8 / std::stod(std::string(fields[1]));
}

h264_rate_verdict judge_h264_rate(const std::string& annex_b_file) {
    const std::string name = shell_quoted(annex_b_file);
    h264_rate_verdict verdict;
    for (const auto& [key, value] : probe_video(annex_b_file, "stream=r_frame_rate,level")) {
        if (key == "r_frame_rate") verdict.ffprobe_fps = fraction(value);
        if (key == "level") verdict.ffprobe_level = std::stoi(value);
    }

    const std::string caps =
        run("timeout 60 gst-launch-1.0 -v filesrc location=" + name + " ! h264parse ! fakesink 2>&1 || true");
    // Returns the 16 characters after the first match of key, or an empty string. The surplus is
    // harmless because the number parsers stop at the comma.
    const auto field = [&](std::string_view key) {
        const size_t at = caps.find(key);
        return at == std::string::npos ? std::string() : std::string(caps.substr(at + key.size(), 16));
    };
    // "framerate=(fraction)30/1," and "level=(string)2.2,"
    verdict.gstreamer_fps = fraction(field("framerate=(fraction)"));
    if (const std::string level = field("level=(string)"); !level.empty()) {
        // GStreamer's "2.2" becomes 22, the form ffprobe reports; rounding guards against a
        // product just below the whole number.
        verdict.gstreamer_level = static_cast<int>(std::lround(std::stod(level) * 10));
    }
    return verdict;
}

bool h264_level_fits(int level_idc, int width, int height, int fps, double kbps) {
    // Level, then the most macroblocks a second and in a picture.
    constexpr std::array<std::array<int64_t, 3>, 16> levels{{{10, 1485, 99},
                                                             {11, 3000, 396},
                                                             {12, 6000, 396},
                                                             {13, 11880, 396},
                                                             {20, 11880, 396},
                                                             {21, 19800, 792},
                                                             {22, 20250, 1620},
                                                             {30, 40500, 1620},
                                                             {31, 108000, 3600},
                                                             {32, 216000, 5120},
                                                             {40, 245760, 8192},
                                                             {41, 245760, 8192},
                                                             {42, 522240, 8704},
                                                             {50, 589824, 22080},
                                                             {51, 983040, 36864},
                                                             {52, 2073600, 36864}}};
    // Partial macroblocks count as whole ones: 1920x1080 is 120 * 68 = 8160. At 30 fps that makes
    // 244800 a second, which fits level 40; 60 fps needs 42.
    const int64_t macroblocks = int64_t{(width + 15) / 16} * ((height + 15) / 16);
    const auto level = std::ranges::find(levels, level_idc, [](const auto& row) { return row[0]; });
    if (level == levels.end() || macroblocks > (*level)[2] || macroblocks * fps > (*level)[1]) return false;
    // The most kbit/s of the Main profile; High allows a quarter more.
    constexpr std::array<std::pair<int, double>, 16> bit_rates{{{10, 64},
                                                                {11, 192},
                                                                {12, 384},
                                                                {13, 768},
                                                                {20, 2000},
                                                                {21, 4000},
                                                                {22, 4000},
                                                                {30, 10000},
                                                                {31, 14000},
                                                                {32, 20000},
                                                                {40, 20000},
                                                                {41, 50000},
                                                                {42, 50000},
                                                                {50, 135000},
                                                                {51, 240000},
                                                                {52, 240000}}};
    // The result needs no end check because both tables list the same levels and an unknown one
    // has already returned. A level added to the first table must be added here too.
    const auto rate = std::ranges::find(bit_rates, level_idc, &std::pair<int, double>::first);
    return kbps <= rate->second * 1.25;
}

std::vector<video_packet> video_packets(const std::string& name) {
    std::vector<video_packet> packets;
    for (const auto& [key, value] : probe_video(name, "packet=pts_time,size,flags")) {
        // pts_time opens a new packet and the later fields fill it in, which depends on ffprobe
        // printing it before size and flags.
        if (key == "pts_time") packets.push_back({.seconds = value == "N/A" ? 0 : std::stod(value)});
        if (packets.empty()) continue;
        if (key == "size") packets.back().bytes = std::stod(value);
        if (key == "flags") packets.back().key = value.starts_with('K');
    }
    return packets;
}

// Averages the bit rate over back-to-back windows, starting from seconds after the first packet.
// The last window is left out because no later packet closes it. The window must be longer than
// zero, or the inner loop would not end.
std::vector<double> windowed_kbps(const std::vector<video_packet>& packets, double from, double window) {
    std::vector<double> rates;
    if (packets.empty()) return rates;
    double start = packets.front().seconds + from, bytes = 0;
    for (const video_packet& packet : packets) {
        if (packet.seconds < start) continue;
        // A gap closes several windows at once: with start 1 and window 1, a packet at 3.2 s
        // pushes the rate for 1 to 2 s, then 0 for 2 to 3 s.
        for (; packet.seconds >= start + window; start += window, bytes = 0) rates.push_back(bytes * 8 / window / 1000);
        bytes += packet.bytes;
    }
    return rates;
}

namespace {

// Gives one time per packet in milliseconds, rounded to nearest, so 0.033333 s becomes 33.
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

// Asks ffprobe and MediaInfo where the first track of a kind starts and returns both in
// milliseconds. ffprobe answers in seconds and is scaled; an empty answer counts as 0.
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

// The times come in packet order, which is decode order, so with B pictures they do not rise
// steadily.
std::vector<int64_t> presentation_times(const std::string& name) {
    return picture_times(name, "pts_time");
}

std::vector<int64_t> decode_times(const std::string& name) {
    return picture_times(name, "dts_time");
}

// True when part appears in whole as one unbroken stretch. An empty part gives false, because the
// match found for it is empty too.
bool is_run_of(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return !std::ranges::search(whole, part).empty();
}

}  // namespace jme::test

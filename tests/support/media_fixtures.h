// Media that ffmpeg makes at test time, and ffmpeg's verdict on ours. Linux only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme::test {

/// Runs ffmpeg quietly, overwriting its output. Returns its warnings; throws when it fails.
std::string ffmpeg(const std::string& arguments);

struct clip_options {
    double seconds = 2;
    bool video = true;
    int width = 320;
    int height = 180;
    int fps = 25;
    int key_interval = 10;
    int b_pictures = 0;  ///< at most this many in a row
    bool still = false;  ///< the first picture held throughout, so that every picture shows the same
    bool audio = true;
    int sample_rate = 16000;
    int channels = 1;
    int tone_hz = 0;    ///< a steady tone at a quarter of full scale in place of the sweep
    std::string extra;  ///< further output options, such as "-x264-params slices=4"
};

/// Writes a moving picture as H.264, by default without B pictures, and a sweeping tone as AAC-LC. The name's ending
/// picks the container; ".h264" takes only the picture and ".aac" only the sound.
void make_clip(const std::string& name, clip_options options = {});

/// One second of grey noise that changes with every picture, for a virtual camera that loops it: at a few hundred
/// kbit/s an encoder spends every bit that it is given, which a moving pattern does not make it do.
void make_noise(const std::string& y4m_file, int width, int height, int fps);
/// A raw H.264 stream whose picture size changes twice: `pictures` of 320x240, as many of 640x360 and as many of
/// 320x240 again, each part with its own parameter sets, and, as x264 writes it when asked, a delimiter in front of
/// every picture.
void make_size_changes(const std::string& h264_file, int pictures);

struct h264_picture {
    byte_vector data;  ///< its slices, each behind a 4-byte big-endian length
    bool key = false;
};

struct h264_stream {
    byte_vector sps, pps;  ///< the first of each, without start code
    std::vector<h264_picture> pictures;
};

h264_stream read_h264(const std::string& annex_b_file);
void write_h264(const std::string& annex_b_file, const h264_stream& stream);

/// The frames of an ADTS file, each with its 7-byte header.
std::vector<byte_vector> read_adts(const std::string& name);

/// One MD5 for each decoded picture of a file, and one for each raw AAC frame, whatever the container.
std::vector<std::string> picture_hashes(const std::string& name);
std::vector<std::string> aac_frame_hashes(const std::string& name);

/// What readers less forgiving than ffmpeg's decoder make of an MP4 file: GStreamer's demuxer and decoders, and
/// ffprobe's and mediainfo's reading of the head.
struct other_readers_verdict {
    size_t pictures = 0;              ///< that GStreamer demuxes and decodes
    size_t sounds = 0;                ///< likewise, decoded AAC frames
    bool none_unselected = true;      ///< whether GStreamer offers every stream for playing
    std::string streams;              ///< ffprobe's "video,320,180,1 audio,1": type, size, and 1 for a default track
    double duration_s = 0;            ///< the movie's, as ffprobe reads it
    double mediainfo_duration_s = 0;  ///< the same, as mediainfo reads it
    size_t mediainfo_disabled = 0;    ///< the tracks that mediainfo calls no default one
};
other_readers_verdict judge_by_other_readers(const std::string& mp4_file);

// What GStreamer's AAC decoder loses of any stream, a raw one too: the frame that it holds back at the start. Pictures
// are decoded by its libav decoder, since its OpenH264 one drops the picture before a new picture size even in a raw
// stream: it reopens without giving back the picture that it holds.
inline constexpr size_t gstreamer_sound_delay = 1;

/// ffprobe's "key=value" lines about the first video stream of a file, in its order, such as "stream=level".
std::vector<std::pair<std::string, std::string>> probe_video(const std::string& name, const std::string& entries);

/// The video's bits over the time that its pictures last, as ffprobe reads a file of any kind.
double video_kbps(const std::string& name);

/// The same as mediainfo reads an MP4 file.
double video_kbps_by_mediainfo(const std::string& mp4_file);

/// The picture rate and the level (`level_idc`, 30 for 3.0) that the parameter sets of a raw H.264 file state, as
/// ffprobe and as GStreamer's parser read them.
struct h264_rate_verdict {
    double ffprobe_fps = 0, gstreamer_fps = 0;
    int ffprobe_level = 0, gstreamer_level = 0;
};
h264_rate_verdict judge_h264_rate(const std::string& annex_b_file);

/// Whether a decoder of that level takes pictures of that size at that rate (the standard's table of levels), and,
/// where `kbps` is given, a High profile stream of that many kbit/s.
bool h264_level_fits(int level_idc, int width, int height, int fps, double kbps = 0);

/// The video packets of a file as ffprobe reads them, in the order of their decoding.
struct video_packet {
    double seconds = 0;  ///< its time stamp
    double bytes = 0;
    bool key = false;
};
std::vector<video_packet> video_packets(const std::string& name);

/// The kbit/s of packets from `from` seconds after the first on, over windows of `window` seconds; a last window that
/// is not whole is left out.
std::vector<double> windowed_kbps(const std::vector<video_packet>& packets, double from, double window);
/// When the first video or audio ("v" or "a") track of a file starts to play by its edits, in milliseconds: as ffprobe
/// reads it, and as mediainfo does, relative to the movie's start.
struct track_start {
    int64_t ffprobe_ms = 0;
    int64_t mediainfo_ms = 0;
};
track_start start_of(const std::string& mp4_file, const std::string& stream);

/// When each picture of a file shows, in milliseconds and in the order in which the pictures are stored, as ffprobe
/// reads them.
std::vector<int64_t> presentation_times(const std::string& name);

/// The same for when each picture decodes.
std::vector<int64_t> decode_times(const std::string& name);

/// Whether `part` is an unbroken, non-empty run of `whole`: what a receiver that joined late must have.
bool is_run_of(const std::vector<std::string>& part, const std::vector<std::string>& whole);

}  // namespace jme::test

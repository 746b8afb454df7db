// Writing, reading and searching an hour of 25 pictures and 43 frames of sound a second, beside ffmpeg's stream copy.
#include <random>
#include <stdexcept>

#include "bench/support/measure.h"
#include "jmp4/mp4_lib.h"
#include "support/media_fixtures.h"
#include "support/support.h"

using namespace jme;

namespace {

// Repeats a ten-second clip into MP4 files of an hour and of a minute, then times writing, reading
// and seeking. record makes the files that read_all, seek_us and the ffmpeg runs open, so it has
// to run first for each name. Writing and reading stand beside ffmpeg, while a seek in the hour
// stands beside one in the minute, which shows how its cost grows with the file.
constexpr uint32_t sample_rate = 44100;

struct material {
    test::h264_stream video;
    std::vector<byte_vector> audio;
};

void require(bool condition) {
    if (!condition) throw std::runtime_error("an MP4 operation failed");
}

void record(const std::string& name, const material& clip, uint32_t seconds) {
    mp4_file_ptr file = mp4_file_create(name, "wb+");
    mp4_track& video = *mp4_file_create_track(*file, mp4_h264_config{{{clip.video.sps}}, {{clip.video.pps}}});
    mp4_track& audio = *mp4_file_create_track(*file, mp4_aac_config{{{0x12, 0x08}}});
    video.main_track = true;
    // The frame number is 64 bits wide because frame * 1024000 passes 32 bits from frame 4195,
    // about 97 s in. Frames 1, 2 and 3 fall at 23, 46 and 69 ms.
    const auto sound_ms = [](uint64_t frame) { return static_cast<uint32_t>(frame * 1024 * 1000 / sample_rate); };
    for (uint32_t p = 0, s = 0; p < seconds * 25; ++p) {
        const test::h264_picture& picture = clip.video.pictures[p % clip.video.pictures.size()];
        require(mp4_file_write_sample(video, {picture.data, picture.key, p * 40}) == 0);
        // Sound catches up with the picture just written: the frame at 23 ms follows the picture
        // at 40 ms, those at 46 and 69 follow the one at 80, so the tracks are interleaved by
        // time.
        for (; sound_ms(s) <= p * 40; ++s) {
            // Drops the 7-byte ADTS header, as an MP4 sample holds the bare AAC frame.
            const byte_span frame = byte_span(clip.audio[s % clip.audio.size()]).subspan(7);
            require(mp4_file_write_sample(audio, {frame, false, sound_ms(s)}) == 0);
        }
    }
    require(mp4_file_destroy(std::move(file)) == 0);
}

void read_all(const std::string& name) {
    const mp4_file_ptr file = mp4_file_create(name, "rb");
    byte_vector buffer(1 << 20);
    for (const char* type : {"h264", "aac"}) {
        mp4_track& track = *mp4_file_open_track(*file, type);
        // info carries the position from one turn to the next, and the last sample is still read
        // before is_last ends the loop.
        for (mp4_sample_info info; !info.is_last;) {
            require(mp4_track_sample_query(track, mp4_seek_type::sample, info.sample_no + 1, info) == 0);
            require(mp4_track_sample_read(track, info.sample_no, buffer, info) == 0);
        }
    }
}

/// A seek as the playback channel makes it: a key picture, and the sound at its time.
double seek_us(const std::string& name, uint32_t seconds) {
    constexpr int seeks = 200'000;
    const mp4_file_ptr file = mp4_file_create(name, "rb");
    mp4_track& video = *mp4_file_open_track(*file, "h264");
    mp4_track& audio = *mp4_file_open_track(*file, "aac");
    // The default seed gives both files the same random sequence, cut down to the length of each.
    std::minstd_rand random;
    return 1e6 / seeks * bench::best_cpu_seconds([&] {
               for (int i = 0; i < seeks; ++i) {
                   mp4_sample_info info;
                   require(mp4_track_sample_query(video, mp4_seek_type::key_time, random() % (seconds * 1000), info) ==
                           0);
                   require(mp4_track_sample_query(audio, mp4_seek_type::time, info.time_ms, info) == 0);
               }
           });
}

constexpr int rounds = 5;

double ffmpeg_seconds(const std::string& arguments) {
    // -y lets later rounds overwrite the copy made by the first; with -nostdin alone ffmpeg would
    // refuse an existing file.
    return bench::median_command_cpu_seconds("ffmpeg -v error -nostdin -y " + arguments, rounds);
}

}  // namespace

int main() {
    const test::temp_dir scratch;
    const std::string hour = scratch / "hour.mp4", minute = scratch / "minute.mp4";
    for (const char* name : {"clip.h264", "clip.aac"}) {
        test::make_clip(scratch / name, {.seconds = 10, .key_interval = 50, .sample_rate = sample_rate});
    }
    const material clip{test::read_h264(scratch / "clip.h264"), test::read_adts(scratch / "clip.aac")};

    // Each round rewrites the hour, and the last one written stays for the reading and seeking
    // below.
    const double writing = bench::median_cpu_seconds([&] { record(hour, clip, 3600); }, rounds);
    bench::report({"mp4: writing an hour, with the head moved", "s", writing, "ffmpeg -c copy",
                   ffmpeg_seconds("-i " + hour + " -c copy " + scratch / "copy.mp4"), "<= 1"});
    bench::report({"mp4: reading an hour", "s", bench::median_cpu_seconds([&] { read_all(hour); }, rounds),
                   "ffmpeg -c copy -f null", ffmpeg_seconds("-i " + hour + " -c copy -f null -"), "<= 1"});

    record(minute, clip, 60);
    bench::report(
        {"mp4: a seek in an hour", "us", seek_us(hour, 3600), "the same in a minute", seek_us(minute, 60), "<= 6"});
}

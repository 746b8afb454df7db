// Recordings made straight with the writer, and a disk that fills up.
#pragma once

#include <sys/resource.h>

#include <csignal>

#include "engine_kit/sources.h"
#include "jmp4/mp4_lib.h"

namespace jme::test {

// Of the default clip: 25 pictures a second with a key picture every 10, and 16 kHz mono sound.
inline constexpr uint32_t picture_ms = 40;
inline constexpr uint32_t sound_ms = 64;
inline const byte_vector aac_config = {0x14, 0x08};

/// Calls back for each picture and each ADTS frame with its time, in the order of those.
void interleave(const coded_clip& clip, auto on_picture, auto on_sound, uint32_t picture_delay = 0) {
    const auto& pictures = clip.video.pictures;
    for (uint32_t p = 0, s = 0; p < pictures.size() || s < clip.audio.size();) {
        const uint32_t picture_time = picture_delay + p * picture_ms;
        if (p < pictures.size() && (s == clip.audio.size() || picture_time <= s * sound_ms)) {
            on_picture(pictures[p++], picture_time);
        } else {
            on_sound(clip.audio[s], s * sound_ms);
            ++s;
        }
    }
}

inline mp4_track& add_video_track(mp4_file& file, const coded_clip& clip) {
    mp4_track* track = mp4_file_create_track(file, mp4_h264_config{{{clip.video.sps}}, {{clip.video.pps}}});
    track->main_track = true;
    return *track;
}

/// A file with all of the clip in it that has not been closed yet. Its clock wraps after a second.
inline mp4_file_ptr record(const std::string& name, const coded_clip& clip, mp4_limits limits = {},
                           uint32_t picture_delay = 0) {
    constexpr uint32_t start = UINT32_MAX - 1000;
    mp4_file_ptr file = mp4_file_create(name, "wb+", limits);
    mp4_track* video = clip.options.video ? &add_video_track(*file, clip) : nullptr;
    mp4_track* audio = clip.options.audio ? mp4_file_create_track(*file, mp4_aac_config{{aac_config}}) : nullptr;
    interleave(
        clip,
        [&](const h264_picture& picture, uint32_t ms) {
            mp4_file_write_sample(*video, {picture.data, picture.key, start + ms});
        },
        [&](byte_span frame, uint32_t ms) {
            mp4_file_write_sample(*audio, {frame.subspan(7), false, start + ms});
        },
        picture_delay);
    return file;
}

/// While it lives, no file can grow beyond `size`.
class full_disk {
public:
    explicit full_disk(rlim_t size) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &before_);
        const rlimit limit{size, before_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    full_disk(const full_disk&) = delete;
    full_disk& operator=(const full_disk&) = delete;
    ~full_disk() { setrlimit(RLIMIT_FSIZE, &before_); }

private:
    rlimit before_{};
};

}  // namespace jme::test

/*
 * Makes test media and pushes it into an engine through `mec_write`. A `timeline` merges picture
 * numbers and sound block numbers into one order of time, and each frame's time is computed from
 * its number alone, so equal options give equal times. `feed` drains that order at once and stops
 * at a refusal, while `live_feed` paces it on a thread. The frames are either cut from a
 * `coded_clip` or computed on the spot by `moving_picture` and `tone`.
 */
#include "engine_kit/sources.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace jme::test {
namespace {

// Samples per channel in one block. Both the time of a block and the stretch of `tone` that fills
// it are computed from this, so they advance together.
constexpr size_t block_samples = 1024;

// Multiplies before it divides, so rounding never adds up: at 30 fps the times are 0, 33, 66, 100.
uint32_t picture_time(const clip_options& options, size_t index) {
    return static_cast<uint32_t>(index * 1000 / options.fps);
}

// At 16000 Hz a block lasts 64 ms, so block 3 starts at 192.
uint32_t sound_time(const clip_options& options, size_t index) {
    return static_cast<uint32_t>(index * block_samples * 1000 / options.sample_rate);
}

struct frame_place {
    bool video;
    size_t index;
    uint32_t time_stamp;
};

/// Pictures and blocks of sound, merged in the order of their times.
class timeline {
public:
    explicit timeline(clip_options options) : options_(std::move(options)) {}

    // Endless: it knows nothing of a clip's length, so callers must wrap the index or skip what
    // lies past the end.
    frame_place next() {
        const frame_place picture{true, pictures_, picture_time(options_, pictures_)};
        const frame_place sound{false, blocks_, sound_time(options_, blocks_)};
        // A tie goes to the picture. With 25 fps and 16000 Hz the order is picture 0, sound 0,
        // picture 40, sound 64, picture 80.
        const bool video = options_.video && (!options_.audio || picture.time_stamp <= sound.time_stamp);
        // Only the chosen medium moves on; the other is offered again by the next call. Both
        // places were built before this, so the returned index is the old count.
        ++(video ? pictures_ : blocks_);
        return video ? picture : sound;
    }

private:
    clip_options options_;
    size_t pictures_ = 0;
    size_t blocks_ = 0;
};

int write_frame(mec& engine, int32_t chl_id, const coded_clip& clip, frame_place frame) {
    return mec_write(engine, frame.video ? clip.video_pack(chl_id, frame.index) : clip.audio_pack(chl_id, frame.index));
}

// `running` is held by reference and must outlive the thread, whereas the options are copied into
// the timeline.
jthread write_in_real_time(const std::atomic<bool>& running, const clip_options& options,
                           std::function<int(frame_place)> write) {
    return jthread_create([&running, frames = timeline(options), write = std::move(write)]() mutable {
        const auto start = std::chrono::steady_clock::now();
        // Only these two answers end the loop. After any other refusal the frame is lost and the
        // next one follows. The flag is read between frames, so a frame already being waited for
        // is still written after a stop.
        for (int result = 0; running && result != mec_write_invalid && result != mec_write_unknown_chl;) {
            const frame_place frame = frames.next();
            // The deadline counts from `start`, not from the previous frame, so slow writes cause
            // no drift: late frames go out without a pause until the feed has caught up.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(frame.time_stamp));
            result = write(frame);
        }
    });
}

}  // namespace

// The body must read `options`, since `wanted` has been moved from. A medium that is switched off
// keeps its list empty.
coded_clip::coded_clip(clip_options wanted) : options(std::move(wanted)) {
    if (options.video) {
        make_clip(h264_file(), options);
        video = read_h264(h264_file());
    }
    if (options.audio) {
        make_clip(aac_file(), options);
        audio = read_adts(aac_file());
    }
}

// Needs at least one picture, because the index is taken modulo their number. With 30 pictures,
// index 31 sends picture 1 again, but its time and counter (32) come from the index itself and
// keep rising.
mec_pack coded_clip::video_pack(int32_t chl_id, size_t index) const {
    const h264_picture& picture = video.pictures[index % video.pictures.size()];
    return {.chl_id = chl_id,
            .format = {.major = "video",
                       .sub = "h264",
                       .width = options.width,
                       .height = options.height,
                       .plane_count = 1,
                       .sps = video.sps,
                       .pps = video.pps},
            .time_stamp = picture_time(options, index),
            .counter = static_cast<uint32_t>(index + 1),
            .data = picture.data,
            .flags = {picture.key}};
}

// Wraps like `video_pack` and likewise needs a non-empty list.
mec_pack coded_clip::audio_pack(int32_t chl_id, size_t index) const {
    return {.chl_id = chl_id,
            .format = {.major = "audio",
                       .sub = "aac/adts",
                       .channels = options.channels,
                       .sample_rate = options.sample_rate,
                       .sample_bits = 16},
            .time_stamp = sound_time(options, index),
            .counter = static_cast<uint32_t>(index + 1),
            .data = audio[index % audio.size()]};
}

// The planes lie end to end, and each `resize` fills just the bytes it adds. For 320x180, luma
// ends at 57600, U at 72000 and V at 86400. Width and height should be even, so that the chroma
// planes are exact quarters.
byte_vector flat_picture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    const auto area = static_cast<size_t>(width) * height;
    byte_vector picture(area, y);
    picture.resize(area * 5 / 4, u);
    picture.resize(area * 3 / 2, v);
    return picture;
}

byte_vector moving_picture(int width, int height, size_t index) {
    byte_vector picture = flat_picture(width, height, 0, 90, 160);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The cast wraps at 256: row 10, column 20 of picture 100 gives 330, stored as 74.
            // Each picture is 3 brighter than the one before, modulo 256, so the pattern repeats
            // after 256 pictures.
            picture[row * width + column] = static_cast<uint8_t>(row + column + 3 * index);
        }
    }
    return picture;
}

byte_vector tone(size_t count, size_t first, int sample_rate, double hertz) {
    byte_vector pcm;
    byte_writer out(pcm);
    // The phase follows the absolute sample number, so a block that starts where the last one
    // ended continues the wave without a jump.
    for (size_t i = first; i < first + count; ++i) {
        const double phase = 2 * std::numbers::pi * hertz * static_cast<double>(i) / sample_rate;
        out.le16(static_cast<int16_t>(10000 * std::sin(phase)));
    }
    return pcm;
}

mec_pack picture_pack(int32_t chl_id, byte_span data, int width, int height, uint32_t time_stamp) {
    // Describes the layout that `flat_picture` builds: for 320x180, luma is 320, 57600, 180 and
    // each chroma plane 160, 14400, 90.
    const mec_plane luma{width, width * height, height};
    const mec_plane chroma{width / 2, width * height / 4, height / 2};
    return {.chl_id = chl_id,
            .format = {.major = "video",
                       .sub = "yuv/420p",
                       .width = width,
                       .height = height,
                       .plane_count = 3,
                       .planes = {luma, chroma, chroma}},
            .time_stamp = time_stamp,
            .data = data};
}

mec_pack pcm_pack(int32_t chl_id, byte_span data, uint32_t time_stamp, int sample_rate) {
    return {.chl_id = chl_id,
            .format = {.major = "audio", .sub = "pcm", .channels = 1, .sample_rate = sample_rate, .sample_bits = 16},
            .time_stamp = time_stamp,
            .data = data};
}

void feed(mec& engine, int32_t chl_id, const coded_clip& clip) {
    timeline frames(clip.options);
    // Counts frames still to be written, not turns of the loop, as the timeline also offers frames
    // that the clip lacks.
    for (size_t left = clip.video.pictures.size() + clip.audio.size(); left > 0;) {
        const frame_place frame = frames.next();
        // One medium may run out first. With 30 pictures at 30 fps and 17 blocks at 16000 Hz,
        // picture 30 (1000 ms) is offered before block 16 (1024 ms) and must be passed over
        // without touching `left`.
        if (frame.index >= (frame.video ? clip.video.pictures.size() : clip.audio.size())) continue;
        const int result = write_frame(engine, chl_id, clip, frame);
        if (result != 0) throw std::runtime_error("mec_write answered " + std::to_string(result));
        --left;
    }
}

// The thread holds references to the engine and the clip, so both must outlive this object.
// `running_` is declared before `thread_`, so it is set before the thread starts reading it.
live_feed::live_feed(mec& engine, int32_t chl_id, const coded_clip& clip)
    : thread_(write_in_real_time(running_, clip.options, [&engine, chl_id, &clip](frame_place frame) {
          return write_frame(engine, chl_id, clip, frame);
      })) {}

// Captures `options` by value, since the default argument is a temporary that is gone once the
// constructor returns.
live_feed::live_feed(mec& engine, int32_t chl_id, const clip_options& options)
    : thread_(write_in_real_time(running_, options, [&engine, chl_id, options](frame_place frame) {
          if (frame.video) {
              const byte_vector picture = moving_picture(options.width, options.height, frame.index);
              return mec_write(engine, picture_pack(chl_id, picture, options.width, options.height, frame.time_stamp));
          }
          // Block 2 starts at sample 2048, which keeps the sine unbroken from block to block.
          const byte_vector pcm = tone(block_samples, frame.index * block_samples, options.sample_rate);
          return mec_write(engine, pcm_pack(chl_id, pcm, frame.time_stamp, options.sample_rate));
      })) {}

}  // namespace jme::test

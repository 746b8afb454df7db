// Media for an engine's "data://" sources: all at once, or in real time on a thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "jcore/sys/jthread.h"
#include "jmec/mec.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme::test {

/// H.264 and AAC that ffmpeg has made. Asked for more frames than it has, it starts over while its time goes on.
class coded_clip {
public:
    explicit coded_clip(clip_options wanted = {});

    std::string h264_file() const { return scratch_ / "clip.h264"; }
    std::string aac_file() const { return scratch_ / "clip.aac"; }

    /// The packs view this object.
    mec_pack video_pack(int32_t chl_id, size_t index) const;
    mec_pack audio_pack(int32_t chl_id, size_t index) const;

    clip_options options;
    h264_stream video;
    std::vector<byte_vector> audio;  ///< with ADTS headers

private:
    temp_dir scratch_;
};

/// A "yuv/420p" picture of one colour.
byte_vector flat_picture(int width, int height, uint8_t y, uint8_t u = 128, uint8_t v = 128);

/// Picture number `index` of a "yuv/420p" pattern that moves.
byte_vector moving_picture(int width, int height, size_t index);

/// `count` 16-bit samples of a sine, from sample number `first` on.
byte_vector tone(size_t count, size_t first = 0, int sample_rate = 16000, double hertz = 440);

/// Packs that view `data`.
mec_pack picture_pack(int32_t chl_id, byte_span data, int width, int height, uint32_t time_stamp = 0);
mec_pack pcm_pack(int32_t chl_id, byte_span data, uint32_t time_stamp = 0, int sample_rate = 16000);

/// Writes the whole clip once, in the order of its time stamps, without pausing. Throws when a pack is refused.
void feed(mec& engine, int32_t chl_id, const coded_clip& clip);

/// Writes in real time for as long as it lives and the channel takes it. Declare it after the engine and the clip.
class live_feed {
public:
    /// The clip, round and round.
    live_feed(mec& engine, int32_t chl_id, const coded_clip& clip);

    /// A camera and a microphone: `moving_picture` and `tone`, of the size, rates and media in `options`.
    live_feed(mec& engine, int32_t chl_id, const clip_options& options = {});

    ~live_feed() { running_ = false; }

private:
    std::atomic<bool> running_ = true;
    jthread thread_;
};

}  // namespace jme::test

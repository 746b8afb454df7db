// Where the channels that play sound meet the thread that feeds the speaker. Each line keeps its own queue of frames;
// a frame taken out of the mixer is the sum of the lines' oldest frames, saturated to 16 bits. Any thread may call
// anything here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jcore/container/byte_queue.h"
#include "jcore/sys/wavefile.h"

namespace jme {

enum aud_mixer_result { aud_mixer_ok = 0, aud_mixer_invalid = -1, aud_mixer_destroyed = -2 };

struct aud_mixer_frame {
    size_t data_size = 0;     ///< 0 when no frame came in time
    uint32_t time_stamp = 0;  ///< of the piece that completed it
};

/// A debug dump in which frames lie at their time stamps.
struct aud_mixer_dump {
    std::unique_ptr<wav_file> file;
    std::optional<uint32_t> first_stamp;

    void write(byte_span frame, uint32_t time_stamp);
};

class aud_mixer_line;

class aud_mixer {
public:
    aud_mixer(wav_format format, uint32_t frame_samples);

    size_t frame_bytes() const { return frame_bytes_; }

    /// Sums the oldest frame of each line into `buffer`, waiting for one for up to twice `time_wait` milliseconds. A
    /// line that played in the last frame is given a moment to complete its next one, so that a late piece does not
    /// leave a hole in its sound. A line's backlog of more than 32 frames is first cut to its newest 16.
    friend aud_mixer_result aud_mixer_get_frame(aud_mixer& mixer, uint32_t time_wait, std::span<uint8_t> buffer,
                                                aud_mixer_frame& frame);

    /// Drops the sound, wakes the takers and returns once they have left. Later calls, also on lines, are invalid.
    friend aud_mixer_result aud_mixer_destroy(aud_mixer& mixer);

private:
    friend class aud_mixer_line;
    friend std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer);
    friend aud_mixer_result aud_mixer_line_add_data(aud_mixer_line& line, uint32_t time_stamp, wav_format format,
                                                    byte_span data);

    /// One line's sound: its whole frames, then the start of the next.
    struct queue {
        byte_queue sound;
        std::deque<uint32_t> stamps;  ///< one for each whole frame
        aud_mixer_dump dump;
        bool playing = false;  ///< had a frame in the last one taken
    };

    void keep_newest(queue& line, size_t frames) const;
    bool ready(bool waited_for_late) const;
    void mix(std::span<uint8_t> out, aud_mixer_frame& frame);
    size_t backlog() const;
    std::string describe() const;

    const wav_format format_;
    const size_t frame_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<queue> lines_;
    std::vector<int32_t> sums_;
    aud_mixer_dump dump_;
    size_t takers_ = 0;
    bool destroyed_ = false;
};

/// One channel's way into a mixer. Freeing it removes the line; it may outlive `aud_mixer_destroy`.
class aud_mixer_line {
public:
    aud_mixer_line(const aud_mixer_line&) = delete;
    aud_mixer_line& operator=(const aud_mixer_line&) = delete;
    ~aud_mixer_line();

    /// Appends whole samples, which must be in the mixer's format already: `format` only labels the line's dump.
    friend aud_mixer_result aud_mixer_line_add_data(aud_mixer_line& line, uint32_t time_stamp, wav_format format,
                                                    byte_span data);

private:
    friend std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer);

    aud_mixer_line(std::shared_ptr<aud_mixer> mixer, std::list<aud_mixer::queue>::iterator queue)
        : mixer_(std::move(mixer)), queue_(queue) {}

    std::shared_ptr<aud_mixer> mixer_;
    std::list<aud_mixer::queue>::iterator queue_;
};

/// Null unless the samples have 16 bits at 16000 Hz and a frame is not empty.
std::shared_ptr<aud_mixer> aud_mixer_create(uint32_t sample_bits, uint32_t sample_rate, uint32_t channels,
                                            uint32_t frame_samples);

/// Null for a destroyed mixer.
std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer);

}  // namespace jme

// Where the channels that play sound meet the thread that feeds the speaker. Lines are not summed: their pieces join
// one stream in the order of arrival, which is cut into frames. Any thread may call anything here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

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

    /// Copies the oldest frame into `buffer`, waiting for one for up to twice `time_wait` milliseconds. A backlog of
    /// more than 32 frames is first cut to the newest 16.
    friend aud_mixer_result aud_mixer_get_frame(aud_mixer& mixer, uint32_t time_wait, std::span<uint8_t> buffer,
                                                aud_mixer_frame& frame);

    /// Drops the sound, wakes the takers and returns once they have left. Later calls, also on lines, are invalid.
    friend aud_mixer_result aud_mixer_destroy(aud_mixer& mixer);

private:
    friend class aud_mixer_line;
    friend std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer);
    friend aud_mixer_result aud_mixer_line_add_data(aud_mixer_line& line, uint32_t time_stamp, wav_format format,
                                                    byte_span data);

    void keep_newest(size_t frames);
    std::string describe() const;

    const wav_format format_;
    const size_t frame_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    byte_queue sound_;             ///< the whole frames, then the start of the next
    std::deque<uint32_t> stamps_;  ///< one for each whole frame
    aud_mixer_dump dump_;
    size_t lines_ = 0;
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

    explicit aud_mixer_line(std::shared_ptr<aud_mixer> mixer) : mixer_(std::move(mixer)) {}

    std::shared_ptr<aud_mixer> mixer_;
    aud_mixer_dump dump_;
};

/// Null unless the samples have 16 bits at 16000 Hz and a frame is not empty.
std::shared_ptr<aud_mixer> aud_mixer_create(uint32_t sample_bits, uint32_t sample_rate, uint32_t channels,
                                            uint32_t frame_samples);

/// Null for a destroyed mixer.
std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer);

}  // namespace jme

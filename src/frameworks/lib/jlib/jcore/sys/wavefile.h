// Writing WAV files, mostly as debug dumps of the audio path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/file.h"

namespace jme {

struct wav_format {
    uint32_t channels = 0;  ///< 1 or 2
    uint32_t sample_rate = 0;
    uint32_t bits = 0;  ///< a multiple of 8

    uint32_t frame_size() const { return channels * bits / 8; }
};

/// A PCM file being written by one owner. Its header is completed when it is closed or destroyed.
class wav_file {
public:
    wav_file(std::string name, os::file file, wav_format format);
    ~wav_file() { wav_close(*this); }

    /// Appends whole frames. With a `tick_ms`, counted from the start of the file, silence first fills the time up to
    /// it. 0; -1 for no or partial frames, -2 for a gap above 1 MiB, -4 when the write fails.
    friend int wav_write(wav_file& file, byte_span pcm, uint32_t tick_ms);

    /// 0, or -1 when the header could not be written. Repeatable.
    friend int wav_close(wav_file& file);

private:
    std::string name_;
    os::file file_;
    wav_format format_;
    uint64_t size_;
};

std::unique_ptr<wav_file> wav_open(const std::string& name, wav_format format);

/// A dump file, when the variables "wave_log" and "wave_log_module" ask for one of `module`; otherwise null.
std::unique_ptr<wav_file> wav_log_open(std::string_view module, std::string_view type, int32_t id, wav_format format);

}  // namespace jme

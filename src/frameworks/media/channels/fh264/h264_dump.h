// A channel's stream as an Annex-B file, when the variables "h264_log" and "h264_log_module" ask for one.
#pragma once

#include <atomic>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/file.h"

namespace jme {

class h264_dump {
public:
    /// Numbers the channels of a factory, and so their files.
    using counter = std::atomic<int32_t>;

    explicit h264_dump(counter& channel_count) : channel_count_(channel_count) {}

    void open(std::string_view module, std::string_view type);

    /// Flushes at once, so that the file is whole even after a crash.
    void write(byte_span annex_b);

private:
    counter& channel_count_;
    os::stream file_;
};

}  // namespace jme

// Where log messages go: standard output, or a series of files that are switched by time, count and size.
#pragma once

#include <cstdint>
#include <string_view>

#include "jcore/log/log_settings.h"
#include "platforms/api/file.h"

namespace jme {

/// Has no lock or clock of its own. Once a file cannot be opened, it stays on standard output.
class log_writer {
public:
    explicit log_writer(log_settings settings);

    /// Writes and flushes one message. `now` is in seconds since 1970.
    bool write(std::string_view message, int64_t now);

private:
    bool switch_due(int64_t now) const;
    void switch_file(int64_t now);
    void remove_old_files() const;

    const log_settings settings_;
    bool to_files_;
    os::stream file_;
    int64_t next_switch_ = INT64_MIN;
    int64_t total_counts_ = 0;
    int64_t file_counts_ = 0;
    int64_t file_size_ = 0;
};

}  // namespace jme

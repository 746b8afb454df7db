#include "jcore/log/log_writer.h"

#include <cinttypes>

#include "platforms/api/clock.h"

namespace jme {
namespace {

/// Long periods start on the full minute, hour or day, so that a daily log begins at midnight.
int64_t next_switch_time(std::tm local, int64_t now, int32_t period) {
    if (period > 30) local.tm_sec = 0;
    if (period > 1800) local.tm_min = 0;
    if (period > 43200) {
        local.tm_hour = 0;
        local.tm_isdst = -1;
    }
    const int64_t start = os::local_seconds(local);
    // The rounding may reach back further than one period.
    const int64_t periods = period > 0 && start <= now ? (now - start) / period + 1 : 1;
    return start + periods * period;
}

}  // namespace

log_writer::log_writer(log_settings settings) : settings_(std::move(settings)), to_files_(!settings_.prefix.empty()) {
    std::error_code shows_at_first_open;
    std::filesystem::create_directories(os::to_path(settings_.prefix).parent_path(), shows_at_first_open);
}

bool log_writer::write(std::string_view message, int64_t now) {
    if (to_files_ && switch_due(now)) switch_file(now);
    ++total_counts_;
    if (!to_files_) return os::write_standard_output(message);

    ++file_counts_;
    file_size_ += static_cast<int64_t>(message.size());
    return std::fwrite(message.data(), 1, message.size(), file_.get()) == message.size() &&
           std::fflush(file_.get()) == 0;
}

bool log_writer::switch_due(int64_t now) const {
    return next_switch_ <= now || file_counts_ >= settings_.switch_counts || file_size_ >= settings_.switch_size;
}

void log_writer::switch_file(int64_t now) {
    const std::tm local = os::local_calendar(now).value_or(std::tm{});
    char name[128];
    std::snprintf(name, sizeof name, "%s-%04d%02d%02d%02d%02d%02d-%" PRId64 ".txt",
                  os::is_path_separator(settings_.prefix.back()) ? "printf_ex" : "", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, total_counts_);

    file_ = os::open_stream(settings_.prefix + name, "ab");
    to_files_ = file_ != nullptr;
    file_counts_ = file_size_ = 0;
    next_switch_ = next_switch_time(local, now, settings_.switch_time);
}

}  // namespace jme

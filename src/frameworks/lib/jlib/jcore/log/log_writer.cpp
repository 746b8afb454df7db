/*
 * Writes log messages to standard output or to a series of files, and deletes the oldest of these.
 * `write` first asks `switch_due` whether time, message count or size calls for a new file;
 * `switch_file` then opens it, resets the counters that `switch_due` reads, sets the next time and
 * prunes old files. `to_files_` chooses the destination for each message.
 */
#include "jcore/log/log_writer.h"

#include <algorithm>
#include <cinttypes>
#include <map>

#include "platforms/api/clock.h"

namespace jme {
namespace {

/// Long periods start on the full minute, hour or day, so that a daily log begins at midnight.
int64_t next_switch_time(std::tm local, int64_t now, int32_t period) {
    if (period > 30) local.tm_sec = 0;
    if (period > 1800) local.tm_min = 0;
    if (period > 43200) {
        local.tm_hour = 0;
        // Midnight may lie on the other side of a daylight saving change, so the flag that held
        // for `now` must not be carried over.
        local.tm_isdst = -1;
    }
    const int64_t start = os::local_seconds(local);
    // The rounding may reach back further than one period.
    const int64_t periods = period > 0 && start <= now ? (now - start) / period + 1 : 1;
    // With a period of 40 at 12:00:50, `start` is 12:00:00 and `periods` is 50 / 40 + 1 = 2, which
    // gives 12:01:20. One period would give 12:00:40, already past, and the next message would
    // switch again.
    return start + periods * period;
}

}  // namespace

log_writer::log_writer(log_settings settings) : settings_(std::move(settings)), to_files_(!settings_.prefix.empty()) {
    std::error_code shows_at_first_open;
    std::filesystem::create_directories(os::to_path(settings_.prefix).parent_path(), shows_at_first_open);
}

bool log_writer::write(std::string_view message, int64_t now) {
    // Switching comes before counting, so the number in a file's name is that of the messages
    // before it. The limits are also tested before the message is added, so the last one may carry
    // a file past `switch_size`.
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
    // When the file can't be opened, this message and the later ones go to standard output, and
    // `write` no longer tries to switch.
    to_files_ = file_ != nullptr;
    file_counts_ = file_size_ = 0;
    next_switch_ = next_switch_time(local, now, settings_.switch_time);
    // The new file already exists here and counts toward `keep_files`.
    if (to_files_) remove_old_files();
}

/// Files of this prefix are "<prefix>-<14 digits>-<messages before it>.txt"; the fewest messages are the oldest, also
/// across a restart of the process, whose files begin again at 0 only when their time is later.
void log_writer::remove_old_files() const {
    if (settings_.keep_files <= 0) return;
    const std::filesystem::path prefix = os::to_path(settings_.prefix);
    const std::string stem = os::from_path(prefix.filename());
    const std::string start = (stem.empty() ? "printf_ex" : stem) + '-';

    std::error_code failed;
    std::multimap<std::string, std::filesystem::path> files;  // ordered by time, then by count
    const std::filesystem::path directory = prefix.has_parent_path() ? prefix.parent_path() : ".";
    for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
        const std::string name = os::from_path(entry.path().filename());
        const std::string_view rest = std::string_view(name).substr(std::min(start.size(), name.size()));
        const size_t dash = rest.find('-');
        // The dash at 14 and the ending together guarantee at least 19 characters, so the
        // subtraction below can't wrap. For the prefix "app", a file of "app-x" has its dash at 1
        // and is left alone.
        if (!name.starts_with(start) || dash != 14 || !rest.ends_with(".txt")) continue;
        const std::string_view counts = rest.substr(15, rest.size() - 19);
        if (counts.empty() || !std::ranges::all_of(counts, [](char c) { return c >= '0' && c <= '9'; })) continue;
        // The keys compare as text, so counts are padded to 20 digits; otherwise 10 would sort
        // before 9.
        files.emplace(std::string(rest.substr(0, 14)) + std::string(20 - std::min<size_t>(counts.size(), 20), '0') +
                          std::string(counts),
                      entry.path());
    }
    for (auto file = files.begin(); files.size() > static_cast<size_t>(settings_.keep_files);) {
        // A file that can't be removed still leaves the map, so the loop ends.
        std::filesystem::remove(file->second, failed);
        file = files.erase(file);
    }
}

}  // namespace jme

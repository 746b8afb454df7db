/*
 * Names and lists the files of a recording that is cut into segments. A segment is claimed as an
 * empty file and later either added to the list of its day or discarded. Adding marks the day list
 * unsaved and tries to write what has changed; a day list that has reached the disk is then
 * entered in the main list. A list that cannot be written stays in memory, marked unsaved, for the
 * next attempt, and a reserve file is deleted to free space when a save fails.
 */
#include "fmp4/segment_archive.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/dir.h"
#include "jcore/sys/file.h"
#include "platforms/api/clock.h"

JME_LOG_TAG("media.channels.fmp4.mp4_write_channel");

namespace jme {
namespace {

// Looks at the link itself, so a name held by a link whose target is gone still counts as taken.
bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(os::to_path(path), ignored));
}

/// "stem.ext", or "stem-1.ext" and so on when that is taken.
std::string unused_path(const std::string& stem, const char* extension) {
    std::string path = stem + extension;
    for (unsigned suffix = 1; exists(path); ++suffix) path = stem + format("-%u%s", suffix, extension);
    return path;
}

// A time with no calendar form becomes all zeros, so the names keep their shape: "1900-01-00/" and
// "00-00-00".
std::tm calendar_of(int64_t seconds) {
    return os::local_calendar(seconds).value_or(std::tm{});
}

std::string time_of_day(int64_t seconds) {
    const std::tm at = calendar_of(seconds);
    return format("%02d-%02d-%02d", at.tm_hour, at.tm_min, at.tm_sec);
}

std::string day_directory(int64_t seconds) {
    const std::tm at = calendar_of(seconds);
    // tm_year counts from 1900 and tm_mon from 0, so 115, 10 and 27 give "2015-11-27/".
    return format("%04d-%02d-%02d/", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday);
}

/// A list that cannot be read may still be mended by hand, so it is kept under another name.
m3u8_list_ptr open_main_list(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_regular_file(os::to_path(path), error)) {
        if (m3u8_list_ptr list = m3u8_list_load(path, false)) return list;
        const std::string aside = unused_path(path, ".bad");
        std::filesystem::rename(os::to_path(path), os::to_path(aside), error);
        JME_WARN("open_main_list() failed when open [%s], %s [%s].", path.c_str(),
                 error ? "and when rename() to" : "it is now", aside.c_str());
    }
    return m3u8_list_create(0, 0, 0);
}

/// Enough for new copies of a day list of some hundred segments and of the main list.
constexpr size_t room_for_lists = 16 << 10;

bool save(const m3u8_list& list, const std::string& path) {
    if (m3u8_list_save(list, path) == 0) return true;
    JME_ERR("save() failed when mp4_list_save(%s).", path.c_str());
    return false;
}

}  // namespace

// The members are initialised in the order of their declaration, and path_ has to come first
// because the others are built from it: "x.m3u8" gives "x.m3u8.dat/" and "x.m3u8.dat/.room".
segment_archive::segment_archive(std::string path, int32_t target_duration, int32_t media_sequence)
    : path_(std::move(path)),
      data_directory_(path_ + ".dat/"),
      room_path_(data_directory_ + ".room"),
      target_duration_(target_duration),
      media_sequence_(media_sequence),
      main_list_(open_main_list(path_)) {
    dir_make(data_directory_);
}

std::optional<segment_archive::segment> segment_archive::claim(int64_t now) {
    const std::string day = day_directory(now);
    const std::string directory = data_directory_ + day;
    dir_make(directory);
    const std::string path = unused_path(directory + time_of_day(now), ".mp4");
    // Creating the file now reserves the name: a second claim within the same second finds it
    // taken and gets "10-00-00-1.mp4". The name without its directory is what the day list beside
    // it needs.
    if (os::file(path, os::open_mode::create_new)) return segment{now, day, path.substr(directory.size()), path};
    JME_ERR("segment_archive::claim(%s) failed with syserr[%s].", path.c_str(), sys_error_text().c_str());
    return std::nullopt;
}

void segment_archive::add(const segment& finished, uint64_t duration_ms) {
    day_list& day = list_for(finished);
    // Whole seconds, rounded down but at least 1: 9900 ms gives 9 and 400 ms gives 1. The upper
    // bound keeps the cast in range.
    const auto seconds = static_cast<int32_t>(std::clamp<uint64_t>(duration_ms / 1000, 1, INT32_MAX));
    m3u8_list_add_seg(*day.list, seconds, {}, finished.name);
    // Has to be cleared before the save, which skips lists marked as saved.
    day.saved = false;
    save_lists();
}

void segment_archive::discard(const segment& unused) {
    std::error_code ignored;
    std::filesystem::remove(os::to_path(unused.path), ignored);
}

void segment_archive::save_lists() {
    // The second attempt is made only when a reserve file was really removed; otherwise nothing
    // has changed that could help it.
    if (!try_to_save_lists() && give_up_room()) try_to_save_lists();
}

void segment_archive::close() {
    save_lists();
    give_up_room();
}

bool segment_archive::try_to_save_lists() {
    // A day enters the main list only once its own list is there to be read.
    for (day_list& day : days_) {
        // A list that fails does not stop the others from being tried.
        if (!day.saved) day.saved = save(*day.list, day.path);
        if (day.saved && !day.in_main_list) add_to_main_list(day);
    }
    // Written after the loop, so that several days entered in one pass cost one write.
    if (!main_list_saved_) main_list_saved_ = save(*main_list_, path_);
    return main_list_saved_ && std::ranges::all_of(days_, &day_list::saved);
}

/// Real bytes and not a hole, so that they free blocks when they go.
void segment_archive::keep_room() const {
    if (exists(room_path_)) return;
    os::file room(room_path_, os::open_mode::create);
    // A file that could not be filled is removed, or the check above would take it for a full
    // reserve next time.
    if (!room || !room.write_at(0, byte_vector(room_for_lists))) give_up_room();
}

bool segment_archive::give_up_room() const {
    std::error_code ignored;
    // False also when there was no such file, which tells save_lists() that no space was gained.
    return std::filesystem::remove(os::to_path(room_path_), ignored);
}

segment_archive::day_list& segment_archive::list_for(const segment& finished) {
    if (!days_.empty() && days_.back().day == finished.day) return days_.back();
    // A saved day has already been entered in the main list, so it can be forgotten here. Unsaved
    // ones stay, ahead of the new day, to be tried again.
    std::erase_if(days_, [](const day_list& day) { return day.saved; });
    return days_.emplace_back(
        day_list{.day = finished.day,
                 .path = unused_path(data_directory_ + finished.day + time_of_day(finished.start), ".m3u8"),
                 .list = m3u8_list_create(target_duration_, media_sequence_, finished.start)});
}

void segment_archive::add_to_main_list(day_list& day) {
    // Makes the entry relative to the main list: for "rec/x.m3u8" the offset is 4, leaving
    // "x.m3u8.dat/2015-11-27/10-00-00.m3u8". Without a separator npos + 1 wraps to 0 and the whole
    // path is kept.
    const size_t name_offset = path_.find_last_of("/\\") + 1;
    // The list has a segment by now, because add() puts one in before it saves.
    const auto first_duration = static_cast<int32_t>(day.list->first(m3u8_code::segment)->value);
    m3u8_list_add_list(*main_list_, 0, first_duration, {}, std::string_view(day.path).substr(name_offset));
    day.in_main_list = true;
    main_list_saved_ = false;
}

}  // namespace jme

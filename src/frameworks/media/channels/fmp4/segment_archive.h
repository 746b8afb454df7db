// The names and lists of a recording in segments:
//
//     x.m3u8                                   the main list, which names the day lists
//     x.m3u8.dat/2015-11-27/10-00-00.m3u8      a day list, which names the segments beside it
//     x.m3u8.dat/2015-11-27/10-00-00.mp4
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jcore/text/string_ex.h"
#include "jplaylist/m3u8.h"

namespace jme {

inline bool is_list_path(std::string_view path) {
    return ends_with_nocase(path, ".m3u8");
}

/// Never overwrites a segment or a list of an earlier recording. Has no lock.
class segment_archive {
public:
    struct segment {
        int64_t start = 0;  ///< seconds since 1970
        std::string day;    ///< "2015-11-27/"
        std::string name;
        std::string path;
    };

    /// Continues the main list if there is one.
    segment_archive(std::string path, int32_t target_duration, int32_t media_sequence);

    /// Creates an empty file for the segment that starts at `now`.
    std::optional<segment> claim(int64_t now);

    /// Lists a finished segment.
    void add(const segment& finished, uint64_t duration_ms);

    /// Removes a segment that holds nothing.
    static void discard(const segment& unused);

    /// Takes some room on the disk for the lists, once a segment has taken what it needs to begin.
    void keep_room() const;

    /// Saves the lists that have changed. What fails now is tried again by the next call. A disk that the segments
    /// have filled gives up the room kept for the lists.
    void save_lists();

    /// Saves the lists for the last time, and gives back the room kept for them.
    void close();

private:
    struct day_list {
        std::string day;
        std::string path;
        m3u8_list_ptr list;
        bool saved = false;
        bool in_main_list = false;
    };

    day_list& list_for(const segment& finished);
    void add_to_main_list(day_list& day);
    bool try_to_save_lists();
    bool give_up_room() const;

    const std::string path_;
    const std::string data_directory_;
    const std::string room_path_;  ///< a file that keeps room for the lists while segments fill the disk
    const int32_t target_duration_;
    const int32_t media_sequence_;
    m3u8_list_ptr main_list_;
    bool main_list_saved_ = true;
    std::vector<day_list> days_;  ///< the current one last, after any that could not be saved yet
};

}  // namespace jme

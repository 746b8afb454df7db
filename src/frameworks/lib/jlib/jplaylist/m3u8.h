// Extended M3U playlists: the model, its text, its files, and finding segments in it.
//
// A media list names segments; a master list names other lists, its variants, and owns them once they are loaded. The
// segments of such a tree count in text order, depth first. Lists are plain data without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jme {

enum class m3u8_code {
    extm3u = 0,
    segment = 1,  ///< "#EXTINF" with its URL, or a URL alone
    target_duration = 2,
    media_sequence = 3,
    key = 4,
    program_date_time = 5,
    allow_cache = 6,
    playlist_type = 7,
    endlist = 8,
    variant = 9,  ///< "#EXT-X-STREAM-INF" with its URL
    discontinuity = 10,
    version = 11,
    other = 12,  ///< comments and unknown tags
    empty_line = 13,
};

struct m3u8_list;
using m3u8_list_ptr = std::unique_ptr<m3u8_list>;

/// One line, or a tag line with the URL line that follows it.
struct m3u8_item {
    m3u8_list* list = nullptr;
    size_t index = 0;  ///< in the list's items
    m3u8_code code = m3u8_code::empty_line;
    std::string tag;
    std::string attribute;  ///< what follows the first colon, as it was read
    int64_t value = 0;      ///< a segment's seconds, a variant's program id, a date's seconds since 1970, or the number
    std::string title;
    int32_t bandwidth = 0;
    std::string codecs;
    std::string url;
    std::string full_path;  ///< the URL as seen from the list's own file; set by loading
    m3u8_list_ptr child;

    bool takes_url() const { return code == m3u8_code::segment || code == m3u8_code::variant; }
};

struct m3u8_list {
    m3u8_item* parent = nullptr;  ///< the variant that owns this list
    std::vector<std::unique_ptr<m3u8_item>> items;

    m3u8_item& append(m3u8_item item);
    const m3u8_item* first(m3u8_code code) const;

    /// The first PROGRAM-DATE-TIME, or 0.
    int64_t date() const;
};

/// The tag that stands for `code`; empty for `other` and `empty_line`.
std::string_view m3u8_tag_text(m3u8_code code);

/// "#EXTM3U", and a line for each value that is not 0.
m3u8_list_ptr m3u8_list_create(int32_t target_duration, int32_t media_sequence, int64_t program_date_time);

/// Null without a duration or a URL.
m3u8_item* m3u8_list_add_seg(m3u8_list& list, int32_t duration, std::string_view title, std::string_view url);

/// Null without a band width or a URL, and for a list that is itself a variant.
m3u8_item* m3u8_list_add_list(m3u8_list& list, int32_t program_id, int32_t band_width, std::string_view codecs,
                              std::string_view url);

/// Takes the item out of its list and frees it.
void m3u8_item_destroy(m3u8_item& item);

/// Lines joined by CR LF, with none after the last. Dates are in local time.
std::string m3u8_list_encode(const m3u8_list& list);

/// About the size of that text.
size_t m3u8_list_encode_get_buf_size(const m3u8_list& list);

/// Null unless the text starts with "#EXTM3U" and every number in it can be read.
m3u8_list_ptr m3u8_list_decode(std::string_view text);

/// Replaces the file in one step. 0, or -1 with the old file untouched.
int m3u8_list_save(const m3u8_list& list, const std::string& path);

inline constexpr size_t m3u8_max_depth = 8;

/// With `recursion` the variants are loaded too. One that is unreadable, nested too deep or its own ancestor, or that
/// would make the tree unreasonably large, stays without a child.
m3u8_list_ptr m3u8_list_load(const std::string& path, bool recursion);

/// A segment and where it starts. The default value lies before the first segment.
struct m3u8_place {
    const m3u8_item* segment = nullptr;
    int64_t time = 0;  ///< seconds since 1970, as far as the lists are dated
    uint32_t pos = 0;  ///< seconds into the tree
};

std::optional<m3u8_place> m3u8_list_next(const m3u8_list& list, const m3u8_place& previous = {});

/// The segment that plays `pos` seconds into the tree.
std::optional<m3u8_place> m3u8_list_seek_by_duration(const m3u8_list& list, uint32_t pos);

/// The first dated segment that ends after `time`. Its `pos` counts only the undated lists before it.
std::optional<m3u8_place> m3u8_list_seek_by_time(const m3u8_list& list, int64_t time);

/// The first segment with that URL, ignoring case.
std::optional<m3u8_place> m3u8_list_find(const m3u8_list& list, std::string_view url);

struct m3u8_span {
    int64_t start_time = 0;  ///< this and the end are 0 when nothing is dated
    int64_t end_time = 0;
    uint32_t duration = 0;  ///< of the segments, without the gaps between them
};

m3u8_span m3u8_list_query(const m3u8_list& list);

}  // namespace jme

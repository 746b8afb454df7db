#include "jplaylist/m3u8.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jplaylist.m3u8");

namespace jme {
namespace {

m3u8_item& add_tag(m3u8_list& list, m3u8_code code, int64_t value) {
    return list.append({.code = code, .tag = std::string(m3u8_tag_text(code)), .value = value});
}

}  // namespace

m3u8_item& m3u8_list::append(m3u8_item item) {
    item.list = this;
    item.index = items.size();
    return *items.emplace_back(std::make_unique<m3u8_item>(std::move(item)));
}

const m3u8_item* m3u8_list::first(m3u8_code code) const {
    const auto found = std::ranges::find(items, code, &m3u8_item::code);
    return found == items.end() ? nullptr : found->get();
}

int64_t m3u8_list::date() const {
    const m3u8_item* item = first(m3u8_code::program_date_time);
    return item ? item->value : 0;
}

std::string_view m3u8_tag_text(m3u8_code code) {
    switch (code) {
        case m3u8_code::extm3u: return "#EXTM3U";
        case m3u8_code::segment: return "#EXTINF";
        case m3u8_code::target_duration: return "#EXT-X-TARGETDURATION";
        case m3u8_code::media_sequence: return "#EXT-X-MEDIA-SEQUENCE";
        case m3u8_code::key: return "#EXT-X-KEY";
        case m3u8_code::program_date_time: return "#EXT-X-PROGRAM-DATE-TIME";
        case m3u8_code::allow_cache: return "#EXT-X-ALLOW-CACHE";
        case m3u8_code::playlist_type: return "#EXT-X-PLAYLIST-TYPE";
        case m3u8_code::endlist: return "#EXT-X-ENDLIST";
        case m3u8_code::variant: return "#EXT-X-STREAM-INF";
        case m3u8_code::discontinuity: return "#EXT-X-DISCONTINUITY";
        case m3u8_code::version: return "#EXT-X-VERSION";
        default: return {};
    }
}

m3u8_list_ptr m3u8_list_create(int32_t target_duration, int32_t media_sequence, int64_t program_date_time) {
    auto list = std::make_unique<m3u8_list>();
    add_tag(*list, m3u8_code::extm3u, 0);
    if (target_duration != 0) add_tag(*list, m3u8_code::target_duration, target_duration);
    if (media_sequence != 0) add_tag(*list, m3u8_code::media_sequence, media_sequence);
    if (program_date_time != 0) add_tag(*list, m3u8_code::program_date_time, program_date_time);
    return list;
}

m3u8_item* m3u8_list_add_seg(m3u8_list& list, int32_t duration, std::string_view title, std::string_view url) {
    if (duration == 0 || url.empty()) {
        JME_ERR("m3u8_list_add_seg(duration[%d], url[%.*s]) failed with invalid param.", duration, JME_SV(url));
        return nullptr;
    }
    m3u8_item& segment = add_tag(list, m3u8_code::segment, duration);
    segment.title = title;
    segment.url = url;
    return &segment;
}

m3u8_item* m3u8_list_add_list(m3u8_list& list, int32_t program_id, int32_t band_width, std::string_view codecs,
                              std::string_view url) {
    if (list.parent || band_width == 0 || url.empty()) {
        JME_ERR("m3u8_list_add_list(band_width[%d], url[%.*s]) failed with invalid param.", band_width, JME_SV(url));
        return nullptr;
    }
    m3u8_item& variant = add_tag(list, m3u8_code::variant, program_id);
    variant.bandwidth = band_width;
    variant.codecs = codecs;
    variant.url = url;
    return &variant;
}

void m3u8_item_destroy(m3u8_item& item) {
    auto& items = item.list->items;
    auto later = items.erase(items.begin() + static_cast<ptrdiff_t>(item.index));
    for (; later != items.end(); ++later) --(*later)->index;
}

}  // namespace jme

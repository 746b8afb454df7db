// Finding segments in a tree of lists.
#include <algorithm>

#include "jcore/text/string_ex.h"
#include "jplaylist/m3u8.h"

namespace jme {
namespace {

bool is_segment(const m3u8_item& item) {
    return item.code == m3u8_code::segment && !item.url.empty();
}

uint32_t duration_of(const m3u8_item& segment) {
    return static_cast<uint32_t>(segment.value);
}

/// A dated list sets the running time; an undated one continues it.
int64_t time_on_entering(const m3u8_list& list, int64_t time) {
    const int64_t date = list.date();
    return date != 0 ? date : time;
}

/// The first segment at or below the items from `index` on.
const m3u8_item* first_segment(const m3u8_list& list, size_t index, int64_t& time) {
    for (; index < list.items.size(); ++index) {
        const m3u8_item& item = *list.items[index];
        if (is_segment(item)) return &item;
        if (!item.child) continue;
        time = time_on_entering(*item.child, time);
        if (const m3u8_item* segment = first_segment(*item.child, 0, time)) return segment;
    }
    return nullptr;
}

/// Without a segment, the result's `pos` is what the list adds to the position of the one around it.
m3u8_place covering(const m3u8_list& list, int64_t wanted, int64_t time) {
    const bool dated = list.date() != 0;
    time = time_on_entering(list, time);
    uint32_t pos = 0;
    for (const auto& item : list.items) {
        if (is_segment(*item)) {
            if (time != 0 && wanted < time + item->value) return {item.get(), time, pos};
            time += item->value;
            if (!dated) pos += duration_of(*item);
        } else if (item->child) {
            const m3u8_place inner = covering(*item->child, wanted, time);
            if (inner.segment) return {inner.segment, inner.time, pos};
            if (!dated) pos += inner.pos;
        }
    }
    return {.pos = pos};
}

std::optional<m3u8_place> named(const m3u8_list& list, std::string_view url, int64_t time, uint32_t& pos) {
    time = time_on_entering(list, time);
    for (const auto& item : list.items) {
        if (is_segment(*item)) {
            if (equals_nocase(item->url, url)) return m3u8_place{item.get(), time, pos};
            time += item->value;
            pos += duration_of(*item);
        } else if (item->child) {
            if (const auto found = named(*item->child, url, time, pos)) return found;
        }
    }
    return std::nullopt;
}

/// Widens the times of `span` to hold those of `part`.
void cover(m3u8_span& span, const m3u8_span& part) {
    if (part.start_time == 0) return;
    const bool first = span.start_time == 0;
    span.start_time = first ? part.start_time : std::min(span.start_time, part.start_time);
    span.end_time = first ? part.end_time : std::max(span.end_time, part.end_time);
}

}  // namespace

std::optional<m3u8_place> m3u8_list_next(const m3u8_list& list, const m3u8_place& previous) {
    m3u8_place next{.time = previous.time, .pos = previous.pos};
    if (previous.segment) {
        next.time += previous.segment->value;
        next.pos += duration_of(*previous.segment);
    } else {
        next.segment = first_segment(list, 0, next.time);
    }
    for (const m3u8_item* passed = previous.segment; passed && !next.segment;) {
        next.segment = first_segment(*passed->list, passed->index + 1, next.time);
        passed = passed->list == &list ? nullptr : passed->list->parent;
    }
    return next.segment ? std::optional(next) : std::nullopt;
}

std::optional<m3u8_place> m3u8_list_seek_by_duration(const m3u8_list& list, uint32_t pos) {
    std::optional<m3u8_place> place = m3u8_list_next(list);
    while (place && !(place->pos <= pos && pos < place->pos + duration_of(*place->segment))) {
        place = m3u8_list_next(list, *place);
    }
    return place;
}

std::optional<m3u8_place> m3u8_list_seek_by_time(const m3u8_list& list, int64_t time) {
    const m3u8_place place = covering(list, time, 0);
    return place.segment ? std::optional(place) : std::nullopt;
}

std::optional<m3u8_place> m3u8_list_find(const m3u8_list& list, std::string_view url) {
    uint32_t pos = 0;
    return named(list, url, 0, pos);
}

m3u8_span m3u8_list_query(const m3u8_list& list) {
    m3u8_span span;
    if (!list.first(m3u8_code::segment) && !list.first(m3u8_code::variant)) return span;
    uint32_t undated = 0;  // what runs on from this list's own date
    for (const auto& item : list.items) {
        m3u8_span part;
        if (is_segment(*item)) part.duration = duration_of(*item);
        if (item->child) part = m3u8_list_query(*item->child);
        span.duration += part.duration;
        if (part.start_time == 0) undated += part.duration;
        cover(span, part);
    }
    cover(span, {list.date(), list.date() + undated});
    return span;
}

}  // namespace jme

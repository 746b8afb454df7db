// The input is a list, which also serves as the child of its first variants.
#include "jplaylist/m3u8.h"

#include "fuzz.h"

namespace jme {

void fuzz(byte_span input) {
    const m3u8_list_ptr list = m3u8_list_decode(text_of(input));
    if (!list) return;
    // The result is dropped: what the encoder writes need only be digested by the decoder.
    m3u8_list_decode(m3u8_list_encode(*list));

    int children = 0;
    for (const auto& item : list->items) {
        // `children` goes up for variants alone, so the first two get a child and later ones stay
        // without.
        if (item->code != m3u8_code::variant || ++children > 2) continue;
        item->child = m3u8_list_decode(text_of(input));
        // The same text was decoded above, so the child is not null. It was decoded on its own and
        // has to be tied to its parent here.
        item->child->parent = item.get();
    }

    uint32_t duration = 0;
    for (auto at = m3u8_list_next(*list); at; at = m3u8_list_next(*list, *at)) {
        // A segment starts where those before it end: values of 4 and 6 give positions 0 and 4,
        // and a span of 10.
        FUZZ_CHECK(at->pos == duration);
        if (duration == 0) FUZZ_CHECK(m3u8_list_find(*list, at->segment->url));
        duration += static_cast<uint32_t>(at->segment->value);
    }
    const m3u8_span span = m3u8_list_query(*list);
    FUZZ_CHECK(span.duration == duration);
    m3u8_list_seek_by_duration(*list, duration / 2);
    m3u8_list_seek_by_time(*list, span.end_time - 1);
}

}  // namespace jme

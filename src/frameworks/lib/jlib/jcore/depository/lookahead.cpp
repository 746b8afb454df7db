/*
 * Keeps two cursors ahead of the reader and announces keys from bytes it has already read, buckets
 * up to 16 records ahead and chains up to 8. In steady state each call takes one record off
 * `waiting` and announces one more.
 */
#include "jcore/depository/lookahead.h"

namespace jme::dps {

void lookahead::advance(const log_reader& reader, const cache_pool& pool) {
    if (reader_ != &reader || view_ != reader.view()) buckets_ = chains_ = {};
    reader_ = &reader;
    view_ = reader.view();
    run(buckets_, bucket_distance, reader, [&](byte_span key) { pool.prefetch_bucket(key); });
    run(chains_, chain_distance, reader, [&](byte_span key) { pool.prefetch_chain(key); });
}

template <class Announce>
void lookahead::run(cursor& at, uint32_t distance, const log_reader& reader, Announce announce) {
    // Normally the reader has gone on by one record. Anything else, such as a seek, starts again from where it is.
    const log_position from = reader.position();
    const byte_span ahead = reader.ahead();
    // The order matters: `fpos` is compared before the unsigned subtraction, which would wrap if
    // the reader were past the cursor.
    if (at.waiting == 0 || at.end.fid != from.fid || at.end.fpos < from.fpos ||
        at.end.fpos - from.fpos > ahead.size()) {
        at = {from, 0};
    } else {
        --at.waiting;
    }
    for (uint32_t offset = at.end.fpos - from.fpos; at.waiting < distance && offset < ahead.size(); ++at.waiting) {
        const byte_span rest = ahead.subspan(offset);
        const uint64_t size = index_record::declared_size(rest);
        // A record that the buffered bytes cut short is left for a later call.
        if (size > rest.size()) break;
        announce(index_record::parse(rest.first(static_cast<size_t>(size))).key);
        offset += static_cast<uint32_t>(size);
        at.end.fpos = from.fpos + offset;
    }
}

}  // namespace jme::dps

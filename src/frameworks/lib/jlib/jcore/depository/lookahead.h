// Brings the pool's memory for the keys of the index records that a walk meets next into the processor's cache, some
// records before the walk looks them up. The log holds the keys in the order of their changes, which is no order in
// the pool, so without this a walk waits on memory at each record. A hint only: what it misses costs time, not results.
#pragma once

#include "jcore/depository/cache_pool.h"
#include "jcore/depository/log_reader.h"

namespace jme::dps {

class lookahead {
public:
    /// After `reader` has read a record; `pool` is a `cache_pool`, or anything else with its two `prefetch` calls.
    /// Any reader will do; another one, or one that looks at another view of the log, starts afresh.
    template <class Pool>
    void advance(const log_reader& reader, const Pool& pool) {
        if (reader_ != &reader || view_ != reader.view()) buckets_ = chains_ = {};
        reader_ = &reader;
        view_ = reader.view();
        run(buckets_, bucket_distance, reader, [&](byte_span key) { pool.prefetch_bucket(key); });
        run(chains_, chain_distance, reader, [&](byte_span key) { pool.prefetch_chain(key); });
    }

private:
    // The bucket must have arrived before the entry that it names can be asked for.
    static constexpr uint32_t bucket_distance = 16;
    static constexpr uint32_t chain_distance = 8;

    /// Behind the records announced so far, and how many of them the reader has yet to reach.
    struct cursor {
        log_position end;
        uint32_t waiting = 0;
    };

    template <class Announce>
    static void run(cursor& at, uint32_t distance, const log_reader& reader, Announce announce) {
        // Normally the reader has gone on by one record. Anything else, such as a seek, starts again from where it is.
        const log_position from = reader.position();
        const byte_span ahead = reader.ahead();
        if (at.waiting == 0 || at.end.fid != from.fid || at.end.fpos < from.fpos ||
            at.end.fpos - from.fpos > ahead.size()) {
            at = {from, 0};
        } else {
            --at.waiting;
        }
        for (uint32_t offset = at.end.fpos - from.fpos; at.waiting < distance && offset < ahead.size(); ++at.waiting) {
            const byte_span rest = ahead.subspan(offset);
            const uint64_t size = index_record::declared_size(rest);
            if (size > rest.size()) break;
            announce(index_record::parse(rest.first(static_cast<size_t>(size))).key);
            offset += static_cast<uint32_t>(size);
            at.end.fpos = from.fpos + offset;
        }
    }

    const log_reader* reader_ = nullptr;
    log_view view_ = log_view::source;
    cursor buckets_;
    cursor chains_;
};

}  // namespace jme::dps

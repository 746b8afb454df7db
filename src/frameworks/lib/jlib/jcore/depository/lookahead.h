// Brings the pool's memory for the keys of the index records that a walk meets next into the processor's cache, some
// records before the walk looks them up. The log holds the keys in the order of their changes, which is no order in
// the pool, so without this a walk waits on memory at each record. A hint only: what it misses costs time, not results.
#pragma once

#include "jcore/depository/cache_pool.h"
#include "jcore/depository/log_reader.h"

namespace jme::dps {

class lookahead {
public:
    /// After `reader` has read a record. Any reader will do; another one, or one that looks at another view of the log,
    /// starts afresh.
    void advance(const log_reader& reader, const cache_pool& pool);

private:
    /// Behind the records announced so far, and how many of them the reader has yet to reach.
    struct cursor {
        log_position end;
        uint32_t waiting = 0;
    };

    // The bucket must have arrived before the entry that it names can be asked for.
    static constexpr uint32_t bucket_distance = 16;
    static constexpr uint32_t chain_distance = 8;

    template <class Announce>
    static void run(cursor& at, uint32_t distance, const log_reader& reader, Announce announce);

    const log_reader* reader_ = nullptr;
    log_view view_ = log_view::source;
    cursor buckets_;
    cursor chains_;
};

}  // namespace jme::dps

// What the operations, the recovery, the compaction and the fetch tasks of one store all work on: its two logs and its
// pool. Three rules make a kill harmless:
//  - of a key's records in the data log, the last one tells the truth, so the index can always be rebuilt;
//  - data reaches its file before the index record that names it;
//  - a file is removed only once all that was copied from it, and the index records of the copies, are written.
#pragma once

#include "jcore/depository/cache_pool.h"
#include "jcore/depository/record_log.h"

namespace jme::dps {

struct storage {
    storage(directory store_directory, cache_pool store_pool, const dps_limits& store_limits)
        : dir(std::move(store_directory)), limits(store_limits), pool(std::move(store_pool)) {}

    /// Writes what both logs hold.
    bool flush() { return index.flush(); }

    /// After `index.make_room(record.size())`.
    void append_index(const index_record& record);

    /// Brings the pool in line with `record`, without a copy of the value.
    bool apply(const index_record& record);

    /// The entry of the record's key, if it still names the same data record.
    std::optional<cache_entry> live_entry(const index_record& record) const;

    /// Reads the value that `record` names into `out`, which has its length.
    bool load_data(const index_record& record, std::span<uint8_t> out);

    /// The value that `record` names, seen through a window on the data log that moves on a chunk at a time: for a
    /// walk, which meets the values in the order in which they were written. The bytes last until the window moves.
    std::optional<byte_span> read_in_order(const index_record& record);

    /// Frees the window, for when no walk is under way.
    void close_window() { window_ = {}; }

    const directory dir;
    const dps_limits limits;
    cache_pool pool;
    record_log data{dir, data_extension, limits};
    record_log index{dir, index_extension, limits, &data};

    /// What was found at open and appended since. Compaction takes nothing off.
    uint64_t dat_total_size = 0;
    uint64_t idx_total_size = 0;

private:
    /// The file that holds the value that `record` names, if it lies inside it.
    log_file* data_file_of(const index_record& record);

    /// Bytes of one data file, from `fpos` on, read while `data` had made `retirements`.
    struct data_window {
        uint32_t fid = 0;
        uint32_t fpos = 0;
        uint64_t retirements = 0;
        byte_vector bytes;
    } window_;
};

}  // namespace jme::dps

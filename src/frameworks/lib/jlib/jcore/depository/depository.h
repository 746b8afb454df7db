// The depository: a key/value store that lives in one directory and survives a kill. See docs/depository.md.
//
// It has no lock and no thread: one caller at a time. Bytes that it hands out last until the next call on the same
// depository, and must be copied before they are given back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>
#include <variant>

#include "jcore/container/bytes.h"

namespace jme {

namespace dps {
class file_store;
class log_store;
}  // namespace dps

/// For `dps_get` and `dps_fetch`.
enum dps_get_flag : uint32_t {
    dps_cached_only = 1,  ///< of a value that is not in memory, give only the length
};

/// For `dps_set`: at most one method, with or without `dps_asyn`.
enum dps_set_flag : uint32_t {
    dps_asyn = 1,  ///< the record may wait in memory until the next flush
    dps_if_absent = 2,
    dps_add = 10,  ///< this and the next two work on signed little-endian integers of 1, 2, 4 or 8 bytes
    dps_max = 24,
    dps_min = 26,
    dps_method_mask = 0x7e,
};

enum dps_get_error { dps_get_invalid = -1, dps_get_absent = -2, dps_get_no_room = -3, dps_get_unreadable = -4 };

enum dps_set_error {
    dps_set_invalid = -1,
    dps_set_no_room_for_old = -2,
    dps_set_old_unreadable = -3,
    dps_set_no_operand = -4,
    dps_set_method_failed = -5,
    dps_set_no_room = -6,
    dps_set_data_unwritten = -8,
    dps_set_index_unwritten = -9,
};

/// What the codes of `dps_get` and `dps_set` mean for the key type "file", where they differ.
enum dps_file_error {
    dps_file_method_failed = -1,
    dps_file_key_too_long = -2,
    dps_file_unreadable = -3,
    dps_file_unwritten = -4,
};

enum dps_fetch_status {
    dps_fetch_end = 1,
    dps_fetch_invalid = -1,
    dps_fetch_unknown_handle = -2,
    dps_fetch_flush_failed = -3,
    dps_fetch_index_unreadable = -4,
    dps_fetch_record_refused = -5,  ///< the index record is unsound
    dps_fetch_data_unreadable = -6,
};

enum dps_defrag_status {
    dps_defrag_done = 1,
    dps_defrag_more = 0,
    dps_defrag_invalid = -1,
    dps_defrag_data_unflushed = -2,
    dps_defrag_data_failed = -3,
    dps_defrag_index_unflushed = -4,
    dps_defrag_index_failed = -5,
};

enum class dps_item {
    key_type,
    path,
    hash_bucket_counts,
    hash_levels,
    cache_counts,
    cache_his_counts,
    cache_pool_size,
    pool_used_size,
    cache_his_size,
    cache_link_counts,
    free_total_counts,
    key_total_size,
    data_valid_size,
    data_cached_size,
    defrag_counts,
    idx_total_size,
    dat_total_size,
    dat_fid,
    get_total_counts,
    get_cache_hit_counts,
    set_counts,
    dat_defrag_counts,
    dat_defrag_block_counts,
    defrag_suspended,
};

/// A text for `key_type` and `path`, 4 x 256 counters for `hash_levels`, and a number for every other item.
using dps_item_value = std::variant<uint64_t, std::string_view, std::span<const uint32_t>>;

struct dps_value {
    byte_span data;  ///< empty when the value was not read
    uint32_t dlen = 0;
};

struct dps_set_result {
    byte_span data_last;     ///< the value, when this call stored one
    uint32_t dlen_last = 0;  ///< the length of the value computed from the given data
    bool existed = false;
};

/// Tests lower these, to reach several files and long compactions with little data.
struct dps_limits {
    uint32_t file_size = 0x1000'0000;
    uint32_t hold_size = 0x10'0000;     ///< how much of a log may wait in memory
    uint32_t defrag_step = 0x10'0000;   ///< the compaction work that one get, set or fetch takes on
    uint64_t defrag_floor = 0x80'0000;  ///< up to this size, the data log is compacted only on request
};

class depository {
public:
    explicit depository(std::unique_ptr<dps::log_store> logs);
    explicit depository(std::unique_ptr<dps::file_store> files);
    depository(const depository&) = delete;
    depository& operator=(const depository&) = delete;

    /// Writes out what is held, as far as that is possible.
    ~depository();

    /// 0 or a `dps_get_error`.
    friend int dps_get(depository& store, uint32_t flag, byte_span key, dps_value& value);

    /// Stores `data`, or what the flag's method makes of it; no data deletes the key. 0 or a `dps_set_error`.
    friend int dps_set(depository& store, uint32_t flag, byte_span key, byte_span data, dps_set_result* result);

    // The key type "file" has none of the following, and answers -1.

    /// Writes the held records and the positions of the fetch tasks. 0 or -1.
    friend int dps_sync(depository& store);

    /// Begins or continues a compaction, working through about `budget` bytes. A `dps_defrag_status`.
    friend int dps_defrag(depository& store, uint32_t budget);

    /// Opens a task that walks over all keys and lasts across restarts, and returns its handle. The 33rd takes over
    /// the handle of the task that was used or opened last, also when that was before a restart.
    friend int dps_fetch_open(depository& store);

    /// 0, `dps_fetch_invalid` or `dps_fetch_unknown_handle`.
    friend int dps_fetch_close(depository& store, int handle);

    /// The task's next key, in the order of the keys' latest changes. 0 or a `dps_fetch_status`.
    friend int dps_fetch(depository& store, int handle, uint32_t flag, byte_span& key, dps_value& value);

    /// 0 or -1.
    friend int dps_query(const depository& store, dps_item item, dps_item_value& value);

    /// Accepts only `defrag_suspended`, which it clears whatever the value. 0 or -1.
    friend int dps_query_set(depository& store, dps_item item, uint64_t value);

    /// Logs the statistics, whatever the log level. 0 or -1.
    friend int dps_dump(const depository& store);

    /// Checks the whole cache pool; faults are logged with the caller's place. 0, or -3 when there is one.
    friend int dps_check(const depository& store, std::source_location caller);

private:
    /// The store of logs, or none, with a complaint in the name of `operation`.
    dps::log_store* logs_for(const char* operation, bool arguments_valid = true) const;

    std::unique_ptr<dps::log_store> logs_;  // Exactly one of the two exists.
    std::unique_ptr<dps::file_store> files_;
};

int dps_set(depository& store, uint32_t flag, byte_span key, byte_span data, dps_set_result* result = nullptr);
int dps_check(const depository& store, std::source_location caller = std::source_location::current());

/// Opens the store in `path`, or begins one. `key_type` is "binary", "int", "string" (letter case does not count) or
/// "file" (a file for each key). All keys must fit into the `cache_size` bytes of the pool. None on failure.
std::unique_ptr<depository> dps_create(std::string_view key_type, std::string_view path, uint32_t hash_bucket_counts,
                                       uint32_t cache_size, const dps_limits& limits = {});

/// Always 0: call `dps_sync` first to learn whether everything was written.
int dps_destroy(std::unique_ptr<depository> store);

}  // namespace jme

// The store behind the key types "string", "binary" and "int": a cache pool over a data log and an index log. The
// operations and their results are those of depository.h, whose checks of the arguments come first.
#pragma once

#include "jcore/depository/compaction.h"
#include "jcore/depository/lookahead.h"

namespace jme::dps {

// Ties the directory, pool and logs in `store_` to the fetch tasks and the compaction, which are
// set up over that same storage. The const `cache_size_` rules out assigning one store to another.
class log_store {
public:
    /// Empty until `open`.
    log_store(directory dir, cache_pool pool, uint32_t cache_size, const dps_limits& limits)
        : store_(std::move(dir), std::move(pool), limits), cache_size_(cache_size) {}

    bool open();
    bool sync();
    void close();

    int get(uint32_t flag, byte_span key, dps_value& value);
    int set(uint32_t flag, byte_span key, byte_span data, dps_set_result& result);
    int defrag(uint32_t budget) { return compaction_.step(budget); }

    int fetch_open();
    int fetch_close(int handle);
    int fetch(int handle, uint32_t flag, byte_span& key, dps_value& value);

    const directory& dir() const { return store_.dir; }
    const cache_pool& pool() const { return store_.pool; }
    std::optional<dps_item_value> query(dps_item item) const;
    void dump() const;

private:
    // Three outcomes, so that a caller can tell a pool that lacks room from data that could not be
    // read.
    enum class load_status { done, no_room, unreadable };

    bool outside_pool(const char* operation, const char* what, byte_span bytes) const;
    void defrag_if_due(const char* operation);
    void defrag_step(const char* operation);
    // True in the index phase alone; a compaction in another phase gives false.
    bool compacting_index() const { return compaction_.state() == compaction::phase::index; }

    load_status load(const char* operation, cache_entry& entry);
    load_status deliver(const char* operation, uint32_t flag, cache_entry& entry, dps_value& value);
    bool pass_on(uint32_t flag, const cache_entry& entry, dps_value& value);
    int next_live_entry(log_reader& reader, std::optional<cache_entry>& entry);

    int write(const data_record& record, std::optional<data_place> old, bool asyn, byte_span& stored);
    bool has_place(const data_record& record) const;
    bool admits_new_key() const;
    void roll_back(byte_span key, std::optional<data_place> old);
    int set_failed(int code, const char* call) const;

    // Members are initialised in the order of their declaration. `tasks_` takes `store_.index` and
    // `compaction_` takes both, so they must stay behind `store_`; on destruction they go before
    // it.
    storage store_;
    fetch_tasks tasks_{store_.index};
    compaction compaction_{store_, tasks_};
    lookahead lookahead_;
    const uint32_t cache_size_;
    byte_vector key_copy_;

    // The counters start at 0 with each object and, being unsigned 32-bit numbers, wrap to 0 after
    // 4'294'967'295.
    uint32_t get_total_counts_ = 0;
    uint32_t get_cache_hit_counts_ = 0;
    uint32_t set_counts_ = 0;
};

}  // namespace jme::dps

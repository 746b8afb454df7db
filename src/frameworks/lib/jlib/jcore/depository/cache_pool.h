// The cache pool: one block of fixed size that holds, for every key, where its value lies in the data log, and copies
// of the values last used. When room runs out it drops copies, never keys. Owned by one store.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <source_location>

#include "jcore/depository/free_space.h"
#include "jcore/depository/keys.h"

namespace jme::dps {

enum class check_level { header, free_lists, hash_table, entries };

class cache_pool {
public:
    /// Both numbers are brought into their ranges. Nothing when the memory cannot be had.
    static std::optional<cache_pool> create(uint32_t pool_size, uint32_t hash_bucket_counts, key_kind kind);

    /// Forgets every key and all statistics.
    void reset();

    key_kind kind() const { return kind_; }
    pool_memory memory() const { return pool_memory(block_.get()); }
    const pool_header& header() const { return memory().header(); }
    bool overlaps(byte_span bytes) const;

    /// The bytes that are free or can be freed.
    uint32_t room() const { return header().data_cached_size + header().free_size_4 * unit; }

    uint32_t bucket_of(byte_span key) const { return hash_key(kind_, key) % header().hash_bucket_counts; }
    std::optional<cache_entry> get_cache(byte_span key) const;

    /// Gives `key`, which lies outside the pool, a new entry; `with_data`, the caller then fills its `data()`. Other
    /// entries may move and lose their copies, even when it fails.
    std::optional<cache_entry> set_cache(byte_span key, const data_place& place, bool with_data);

    void del_cache(byte_span key);

    /// Asks the processor for what a lookup of `key` reads first: its bucket, or, once that has arrived, the entry that
    /// the bucket leads to. For a caller that knows the keys to come, so that it need not wait on memory for each.
    void prefetch_bucket(byte_span key) const;
    void prefetch_chain(byte_span key) const;

    /// Drops the entry's copy, and returns the bytes that this frees.
    uint32_t strip_cache(cache_entry entry);

    /// Makes the entry's copy the last to be dropped.
    void link_touch(cache_entry entry);

    /// Tries ever harder to make a free block of `units`: by merging, by dropping copies, by moving entries.
    void defrag(uint32_t units);

    /// Checks every level up to `level`. 0, or -1 to -4 for the first that is unsound.
    int check(check_level level = check_level::entries,
              std::source_location caller = std::source_location::current()) const;

    /// `visit` must not change the pool.
    template <class Visit>
    void for_each(Visit visit) const {
        const pool_memory pool = memory();
        for (uint32_t pos = pool.begin(); pos < pool.end();) {
            if (pool.is_free(pos)) {
                pos += pool.free_units(pos) * unit;
            } else {
                visit(pool.entry(pos));
                pos += pool.entry(pos).size();
            }
        }
    }

private:
    struct block_deleter {
        void operator()(void* block) const { std::free(block); }
    };
    using block = std::unique_ptr<void, block_deleter>;

    struct lookup {
        uint32_t* slot;      ///< the word that points to the entry; the bucket when there is none
        uint32_t pos;        ///< of the entry, or 0
        uint32_t successor;  ///< what a new entry for the key is chained to
    };

    cache_pool(block memory, key_kind kind) : block_(std::move(memory)), kind_(kind) {}

    free_space space() const { return free_space(memory()); }
    void initialise(uint32_t size, uint32_t buckets);
    lookup find(byte_span key) const;
    std::optional<cache_entry> try_set(byte_span key, const data_place& place, bool with_data, uint32_t& units);
    void discard(cache_entry entry);
    void count_key(byte_span key, int change);
    uint32_t shed_copy(cache_entry entry);
    void link(cache_entry entry);
    void unlink(cache_entry entry);
    void defrag_by_data_move(bool drop_copies);

    block block_;
    key_kind kind_;
};

}  // namespace jme::dps

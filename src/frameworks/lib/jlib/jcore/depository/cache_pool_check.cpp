// The pool's consistency check. It trusts no position and no count before it has tested it.
#include <cstdarg>

#include "jcore/depository/cache_pool.h"
#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

/// Each level returns 0, or a negative code for the first fault, which it logs with the caller's place.
class pool_checker {
public:
    pool_checker(const cache_pool& cache, std::source_location caller)
        : cache_(cache), pool_(cache.memory()), header_(cache.header()), caller_(caller) {}

    // The levels build on each other: the header supplies the bounds for the position tests, and
    // sound hash chains are needed before check_entry can look up keys. Hence a higher level runs
    // the lower ones first and stops at the first that fails.
    int check(check_level level) {
        if (!header_sound()) return reject(-1, "cache pool header");
        if (level >= check_level::free_lists && check_free_list() != 0) return reject(-2, "free_list");
        if (level >= check_level::hash_table && check_hash() != 0) return reject(-3, "hash data");
        if (level >= check_level::entries && check_used_caches() != 0) return reject(-4, "used caches data");
        return 0;
    }

private:
    // A running count of blocks and of the units they cover.
    struct tally {
        uint32_t pieces = 0;
        uint32_t units = 0;

        void add(uint32_t piece_units) {
            ++pieces;
            units += piece_units;
        }
    };

    bool header_sound() const {
        const uint32_t buckets = header_.hash_bucket_counts;
        // The product is taken in 64 bits, so that a huge pool_size_4 cannot wrap round to the
        // right size. The `his` counters are running totals and so can't be below the current
        // counts.
        return header_.magic == pool_header::valid_magic && buckets >= min_buckets && buckets <= max_buckets &&
               pool_.end() >= min_pool_size(buckets) && pool_.end() == uint64_t{header_.pool_size_4} * unit &&
               pool_.begin() <= pool_.end() && header_.free_size_4 <= header_.pool_size_4 &&
               header_.free_his_counts >= header_.free_total_counts && header_.cache_his_counts >= header_.cache_counts;
    }

    bool entry_fits(uint32_t pos) const {
        // The order matters: the first two units must be inside before head_size may read them,
        // and the whole head before declared_size may. Swapping the tests could read beyond the
        // pool.
        return pool_.holds(pos, 2 * unit) && pool_.holds(pos, pool_.entry(pos).head_size()) &&
               pool_.holds(pos, pool_.entry(pos).declared_size());
    }

    /// The first bit of `bits` that promises something where `words` has nothing.
    static std::optional<uint32_t> false_promise(std::span<const uint32_t> bits, std::span<const uint32_t> words) {
        // Bit n of word i stands for element 32 * i + n: if bits[1] is 4, words[34] must not be
        // zero. A bit past the end of `words` counts as false too.
        for (uint32_t index = 0; index < bits.size(); ++index) {
            for (uint32_t rest = bits[index], bit = 32 * index; rest != 0; rest >>= 1, ++bit) {
                if ((rest & 1) && (bit >= words.size() || words[bit] == 0)) return bit;
            }
        }
        return std::nullopt;
    }

    // Tests the bitmaps from the top down, each bit claiming a nonzero word one level below, and
    // then walks the lists that bitmap1 announces. Once bitmap1 has passed, check_class can rely
    // on a nonzero head.
    int check_free_list() {
        level_ = "cache__pool_check_free_list";
        if (const auto bit = false_promise(header_.bitmap3, header_.bitmap2)) {
            return fail(-1, "bitmap3[%u] tell some but bitmap2[%u] is empty", *bit / 32, *bit);
        }
        if (const auto bit = false_promise(header_.bitmap2, header_.bitmap1)) {
            return fail(-2, "bitmap2[%u] tell some but bitmap1[%u] is empty", *bit / 32, *bit);
        }
        if (const auto bit = false_promise(header_.bitmap1, header_.free_list)) {
            return fail(-3, "bitmap1[%u] tell some but free_list[%u] is empty", *bit / 32, *bit);
        }

        tally listed;
        for (uint32_t index = 0; index < header_.bitmap1.size(); ++index) {
            for (uint32_t rest = header_.bitmap1[index], size_class = 32 * index; rest != 0; rest >>= 1, ++size_class) {
                if (const int result = rest & 1 ? check_class(size_class, listed) : 0) return result;
            }
        }
        // Free units in no list are taken as pieces of one unit each, being too small to be
        // listed. With 100 free units, of which 3 listed blocks cover 97, the header must count 6
        // pieces. The subtraction cannot wrap, since check_class fails as soon as the listed units
        // exceed the free ones.
        const uint32_t pieces = listed.pieces + (header_.free_size_4 - listed.units);
        if (pieces == header_.free_total_counts) return 0;
        return fail(-6, "real counts[%u] free_total_counts[%u]", pieces, header_.free_total_counts);
    }

    // Walks one ring of free blocks. `listed` runs on across the classes, so its limit applies to
    // all the lists together.
    int check_class(uint32_t size_class, tally& listed) const {
        const uint32_t head = header_.free_list[size_class];
        uint32_t pos = head;
        do {
            // The smallest listed block must fit before its size is read; 0 marks one that
            // doesn't, and the next test rejects it.
            const uint32_t units = pool_.holds(pos, free_space::min_block * unit) ? pool_.free_units(pos) : 0;
            if (units == 0 || !pool_.holds(pos, uint64_t{units} * unit) || free_space::class_of(units) != size_class) {
                return fail(-4, "invalid free cache pos[%u] size_4[%u] in free_list[%u] free-range[%u ~ %u]", pos,
                            units, size_class, pool_.begin(), pool_.end());
            }
            // This also ends the walk of a ring that never returns to its head.
            listed.add(units);
            if (listed.units > header_.free_size_4) {
                return fail(-5, "real free size_4[%u] just record block > free_size_4[%u]", listed.units,
                            header_.free_size_4);
            }
            pos = pool_.free_next(pos);
        } while (pos != head);
        return 0;
    }

    int check_hash() {
        level_ = "cache__pool_check_hash";
        uint32_t count = 0;
        for (uint32_t bucket = 0; bucket < header_.hash_bucket_counts; ++bucket) {
            // The count bounds the walk as well: in a chain that loops, with 10 keys in the
            // header, it stops at 11, the remaining buckets are passed over and the comparison at
            // the end fails.
            for (uint32_t pos = pool_.bucket(bucket); pos != 0 && count <= header_.cache_counts; ++count) {
                if (!entry_fits(pos)) {
                    return fail(-1, "cache in hash[%u] with pos[%u] overflow pool size[%u]", bucket, pos, pool_.end());
                }
                // An entry in the wrong bucket would never be found by a lookup of its key.
                if (const uint32_t due = cache_.bucket_of(pool_.entry(pos).key()); due != bucket) {
                    return fail(-2,
                                "invalid hash index[%u] of the cache in hash[%u] with pos[%u] overflow pool size[%u]",
                                due, bucket, pos, pool_.end());
                }
                pos = pool_.entry(pos).successor();
            }
        }
        if (count == header_.cache_counts) return 0;
        return fail(-3, "used counts[%u] in hash not mached total used counts[%u]", count, header_.cache_counts);
    }

    // Walks the data area from end to end, where each piece's size leads to the next, and compares
    // the sums with the header. This reaches entries and free blocks that no chain or list leads
    // to.
    int check_used_caches() {
        level_ = "cache__pool_check_usedcache__list";
        tally free;
        tally used;
        uint32_t linked = 0;
        for (uint32_t pos = pool_.begin(); pos < pool_.end();) {
            const bool is_free = pool_.is_free(pos);
            // Each piece is tested before its size is used for the step to the next one.
            if (const int result = is_free ? check_free_piece(pos) : check_entry(pos)) return result;
            const uint32_t units = is_free ? pool_.free_units(pos) : pool_.entry(pos).size() / unit;
            (is_free ? free : used).add(units);
            linked += !is_free && pool_.entry(pos).has_links();
            pos += units * unit;
        }
        if (const int result = check_totals(free, used, linked)) return result;
        // The ring is followed both ways, because damage to one set of links does not show in the
        // other.
        if (const int result = check_links("prev", &cache_entry::link_prev)) return result;
        return check_links("next", &cache_entry::link_next);
    }

    int check_free_piece(uint32_t pos) const {
        const uint32_t size = pool_.free_units(pos) * unit;
        if (pool_.holds(pos, size)) return 0;
        return fail(-6, "free_cache at pos[%u] block_size[%u] overflow pool size[%u]", pos, size, pool_.end());
    }

    int check_entry(uint32_t pos) const {
        const cache_entry entry = pool_.entry(pos);
        if (!entry_fits(pos)) {
            // The size goes into the message just when the head it is worked out from lies inside
            // the pool; otherwise 0 is printed.
            const bool head_fits = pool_.holds(pos, 2 * unit) && pool_.holds(pos, entry.head_size());
            return fail(-1, "cache at pos[%u] block_size[%u] overflow pool size[%u]", pos, head_fits ? entry.size() : 0,
                        pool_.end());
        }
        // Tests no more than that the neighbours' positions lie in the pool; check_links examines
        // the entries there.
        if (entry.has_links() && !(pool_.holds(entry.link_prev(), unit) && pool_.holds(entry.link_next(), unit))) {
            return fail(-3, "invalid link prev:[0x%08x] next:[0x%08x] in cache at pos[%u]", entry.link_prev(),
                        entry.link_next(), pos);
        }
        // Links are for entries whose copy can be dropped, and shed_copy takes an entry off the
        // ring along with its data.
        if (entry.has_links() && !entry.has_data()) {
            return fail(-4, "cache at pos[%u] have link but have not data", pos);
        }
        // Compares addresses, not contents: the key must lead to this very entry, which also
        // exposes a second entry with the same key. The walk is bounded because check_hash has
        // already passed.
        const auto found = cache_.get_cache(entry.key());
        return found && found->words() == entry.words() ? 0 : fail(-5, "hash error in cache at pos[%u]", pos);
    }

    // Compares what the walk found with the counters in the header. The free totals come first,
    // because the expected used size is worked out from them.
    int check_totals(const tally& free, const tally& used, uint32_t linked) const {
        if (free.pieces != header_.free_total_counts) {
            return fail(-7, "with free counts[%u] in data not match in free_total_counts[%u]", free.pieces,
                        header_.free_total_counts);
        }
        if (free.units != header_.free_size_4) {
            return fail(-8, "free size_4[%u] in data not match in free_size_4[%u]", free.units, header_.free_size_4);
        }
        if (const uint32_t due = pool_.end() - pool_.begin() - free.units * unit; used.units * unit != due) {
            return fail(-9, "used-size[%u] in data not match in (pool-space-size - pool-freesize) --> used_size[%u]",
                        used.units * unit, due);
        }
        if (used.pieces != header_.cache_counts) {
            return fail(-10, "used counts[%u] in data not match in cache_total_counts[%u]", used.pieces,
                        header_.cache_counts);
        }
        if (linked == header_.cache_link_counts) return 0;
        return fail(-10, "link counts[%u] in data not match in cache_link_counts[%u]", linked,
                    header_.cache_link_counts);
    }

    // `neighbour` selects link_prev or link_next, so one loop serves both directions.
    int check_links(const char* direction, uint32_t& (cache_entry::*neighbour)() const) const {
        uint32_t steps = 0;
        // As in check_hash, the limit ends a walk that never comes back to the head, with one step
        // too many for the final comparison.
        for (uint32_t pos = header_.link_head; pos != 0 && steps <= header_.cache_link_counts; ++steps) {
            if (!entry_fits(pos)) {
                return fail(-11, "cache in cache links at pos[%u] overflow in pool size[%u]", pos, pool_.end());
            }
            if (!pool_.entry(pos).has_links()) {
                return fail(-12, "cache at pos[%u] have not link-flag but record in large data-cached list", pos);
            }
            pos = (pool_.entry(pos).*neighbour)();
            // Returning to the head ends the walk: a single entry that points to itself gives one
            // step, an empty ring none.
            if (pos == header_.link_head) pos = 0;
        }
        if (steps == header_.cache_link_counts) return 0;
        return fail(-13, "cache-links counts[%u] with direction[%s] not match in cache_link_counts[%u]", steps,
                    direction, header_.cache_link_counts);
    }

    // The format is argument 3 because the implicit `this` counts as the first. Returning `code`
    // lets callers log and return in one statement.
    JME_PRINTF_FORMAT(3, 4) int fail(int code, const char* reason, ...) const {
        va_list arguments;
        va_start(arguments, reason);
        const std::string text = format_arguments(reason, arguments);
        va_end(arguments);
        // The finished text is passed as an argument to %s, so any percent signs in it are not
        // interpreted again.
        DPS_ERR_AT(caller_, "%s() failed with %s.", level_, text.c_str());
        return code;
    }

    // Adds a second log line that names the failed level, after the detail from fail. For the
    // header it is the sole message, as header_sound logs nothing.
    int reject(int code, const char* what) const {
        DPS_ERR_AT(caller_, "cache__pool_check() faile with invalid %s.", what);
        return code;
    }

    const cache_pool& cache_;
    const pool_memory pool_;
    const pool_header& header_;
    const std::source_location caller_;
    // The name that fail puts in its messages; each level that calls fail sets it first.
    const char* level_ = "";
};

}  // namespace

// The checker keeps references to the pool and its header, which is fine as it lives no longer
// than this call.
int cache_pool::check(check_level level, std::source_location caller) const {
    return pool_checker(*this, caller).check(level);
}

}  // namespace jme::dps

/*
 * Manages a single block that holds the header, the hash buckets, the entries and the free space,
 * all linked by byte positions in which 0 means none. A store goes through try_set, which finds
 * the key's slot, allocates, builds the entry and then redirects the slot; if there is no room,
 * defrag makes some and try_set runs once more. Entries with links form a ring: new and touched
 * ones join its tail, and defrag strips copies from its head. The header's counters must follow
 * each of these changes, because room() and check() rely on them.
 */
#include "jcore/depository/cache_pool.h"

#include <new>

#include "jcore/depository/messages.h"
#include "platforms/api/memory.h"

namespace jme::dps {
namespace {

// 2 GiB, so positions and sizes within the pool fit in uint32_t.
constexpr uint32_t max_pool_size = 0x8000'0000;
// Or-ed into the bucket count, which makes it odd: 1000 becomes 1023. This happens after the
// clamp, so max_buckets must itself end in these bits, or a pool at the limit would fail its
// header check.
constexpr uint32_t bucket_count_low_bits = 0x7f;

}  // namespace

std::optional<cache_pool> cache_pool::create(uint32_t pool_size, uint32_t hash_bucket_counts, key_kind kind) {
    const uint32_t buckets = std::clamp(hash_bucket_counts, min_buckets, max_buckets) | bucket_count_low_bits;
    // The minimum for the buckets wins over the upper limit, so the result can exceed
    // max_pool_size; the 64-bit type keeps such a size intact for the test below, which then
    // refuses it.
    const uint64_t size = std::max<uint64_t>(std::min(pool_size, max_pool_size), min_pool_size(buckets)) / unit * unit;

    // calloc leaves the pages untouched, so a pool costs memory only as far as it is used.
    block memory(size <= max_pool_size ? std::calloc(static_cast<size_t>(size), 1) : nullptr);
    if (!memory) {
        JME_ERR("cache__pool_create(pool_size[%u]), hash_bucket_counts[%u]) failed when malloc(%s) cache pool.",
                pool_size, hash_bucket_counts, std::to_string(size).c_str());
        return std::nullopt;
    }
    // Lookups land anywhere in the block; with small pages each would also miss the processor's address cache.
    os::prefer_large_pages(memory.get(), static_cast<size_t>(size));
    cache_pool pool(std::move(memory), kind);
    pool.initialise(static_cast<uint32_t>(size), buckets);
    return pool;
}

// Clearing the buckets is enough to forget the entries, since lookups start there. It must precede
// initialise, which leaves the buckets alone. The sizes are passed by value because the header
// they come from is about to be replaced.
void cache_pool::reset() {
    std::fill_n(&memory().bucket(0), header().hash_bucket_counts, 0);
    initialise(header().cache_pool_size, header().hash_bucket_counts);
}

// Expects the buckets to be zero already, from calloc or from reset. The new header starts with
// its statistics cleared, the whole data area becomes one free block, and the magic is written
// last.
void cache_pool::initialise(uint32_t size, uint32_t buckets) {
    pool_header& fresh = *new (block_.get()) pool_header();
    fresh.cache_pool_size = size;
    fresh.pool_size_4 = size / unit;
    fresh.hash_bucket_counts = buckets;
    fresh.data_start = sizeof(pool_header) + unit * buckets;
    space().release(fresh.data_start, (size - fresh.data_start) / unit);
    fresh.magic = pool_header::valid_magic;
}

// Both ranges are half open, so bytes that end exactly where the pool starts do not overlap it.
bool cache_pool::overlaps(byte_span bytes) const {
    const auto pool = reinterpret_cast<uintptr_t>(block_.get());
    const auto first = reinterpret_cast<uintptr_t>(bytes.data());
    return !bytes.empty() && first < pool + header().cache_pool_size && first + bytes.size() > pool;
}

// Walks the words that point to entries rather than the entries, so callers replace or remove an
// entry with one write to `slot`, be it first in the bucket or further down. For a chain A, B, C,
// finding B yields A's chain word, B and C. On a miss the slot is the bucket and the successor its
// present head, so a new entry goes in front.
cache_pool::lookup cache_pool::find(byte_span key) const {
    uint32_t& bucket = memory().bucket(bucket_of(key));
    for (uint32_t* slot = &bucket; *slot != 0;) {
        const cache_entry entry = memory().entry(*slot);
        if (same_key(kind_, entry.key(), key)) return {slot, *slot, entry.successor()};
        // An entry without the chain flag ends the chain and has no chain word to read.
        if (!entry.has_chain()) break;
        slot = &entry.chain();
    }
    return {&bucket, 0, bucket};
}

std::optional<cache_entry> cache_pool::get_cache(byte_span key) const {
    const uint32_t pos = find(key).pos;
    return pos != 0 ? std::optional(memory().entry(pos)) : std::nullopt;
}

void cache_pool::prefetch_bucket(byte_span key) const {
    __builtin_prefetch(&memory().bucket(bucket_of(key)));
}

void cache_pool::prefetch_chain(byte_span key) const {
    const pool_memory pool = memory();
    if (const uint32_t pos = pool.bucket(bucket_of(key)); pool.holds(pos, unit)) __builtin_prefetch(&pool.word(pos));
}

// The second attempt must look the key up afresh, since defrag may have moved the entries that the
// first lookup pointed to. `units` carries the size needed from the first attempt to defrag.
std::optional<cache_entry> cache_pool::set_cache(byte_span key, const data_place& place, bool with_data) {
    uint32_t units = 0;
    if (const auto entry = try_set(key, place, with_data, units)) return entry;
    defrag(units);
    if (const auto entry = try_set(key, place, with_data, units)) return entry;
    JME_ERR(
        "cache__pool_set_cache(klen[%zu], dlen[%u], is_follow_data[%d], fid[%u], fpos[%u]) failed when "
        "cache__pool_alloc(%u) inner error.",
        key.size(), place.dlen, with_data, place.at.fid, place.at.fpos, units * unit);
    return std::nullopt;
}

/// `units` receives the size that the entry needs.
std::optional<cache_entry> cache_pool::try_set(byte_span key, const data_place& place, bool with_data,
                                               uint32_t& units) {
    const lookup old = find(key);
    const uint32_t flags = cache_entry::flags_for(place.dlen, with_data, old.successor);
    units = static_cast<uint32_t>(cache_entry::size_for(fields_of(key, place), flags) / unit);
    // Nothing is linked or counted before this succeeds, so on failure the key's old entry stays
    // in force. That old entry still occupies its space here, so replacing it needs room for both.
    const uint32_t pos = space().alloc(units);
    if (pos == 0) return std::nullopt;

    const cache_entry entry = memory().entry(pos);
    entry.build(key, place, flags);
    if (entry.has_chain()) entry.chain() = old.successor;
    *old.slot = pos;
    // The slot leads to the new entry by now, so the old one can be freed. Replacing leaves the
    // number of keys as it was.
    if (old.pos != 0) {
        discard(memory().entry(old.pos));
    } else {
        count_key(key, +1);
    }

    pool_header& counts = memory().header();
    ++counts.cache_his_counts;
    // This total is in units, while the two data sizes below are in bytes.
    counts.cache_his_size += units;
    counts.data_valid_size += place.dlen;
    if (with_data) counts.data_cached_size += place.dlen;
    if (entry.has_links()) {
        link(entry);
        ++counts.link_his_counts;
    }
    return entry;
}

void cache_pool::del_cache(byte_span key) {
    const lookup found = find(key);
    if (found.pos == 0) return;
    *found.slot = found.successor;
    // Counted before the entry is freed, so `key` may point into the entry itself.
    count_key(key, -1);
    discard(memory().entry(found.pos));
}

/// Frees an entry that its chain no longer leads to.
void cache_pool::discard(cache_entry entry) {
    pool_header& counts = memory().header();
    counts.data_valid_size -= entry.place().dlen;
    counts.data_cached_size -= static_cast<uint32_t>(entry.data().size());
    // The neighbours must be joined while the entry's link words are still intact, hence before
    // the release.
    if (entry.has_links()) unlink(entry);
    space().release(memory().position_of(entry), entry.size() / unit);
}

void cache_pool::count_key(byte_span key, int change) {
    pool_header& counts = memory().header();
    // -1 becomes 0xffffffff, and unsigned wrap-around turns the additions into subtractions: a
    // 16-byte key adds 0xfffffff0, which takes 16 away.
    const auto step = static_cast<uint32_t>(change);
    counts.cache_counts += step;
    counts.key_total_size += step * static_cast<uint32_t>(key.size());
    // Four histograms of 256 cells, one per byte of the hash: 0x12345678 changes cells 0x78, 256 +
    // 0x56, 512 + 0x34 and 768 + 0x12.
    const uint32_t hash = hash_string(key);
    for (uint32_t byte = 0; byte < sizeof hash; ++byte) {
        counts.hash_levels[256 * byte + (hash >> 8 * byte & 0xff)] += step;
    }
}

// The entry shrinks in place, so its position and the chain to it stay valid. Its size is read
// after the shrinking: one that goes from 200 bytes to 60 releases 140 bytes from position + 60.
uint32_t cache_pool::strip_cache(cache_entry entry) {
    const uint32_t freed = shed_copy(entry);
    if (freed != 0) space().release(memory().position_of(entry) + entry.size(), freed / unit);
    return freed;
}

/// Leaves the bytes that it frees behind the entry to the caller, and returns their count.
uint32_t cache_pool::shed_copy(cache_entry entry) {
    const uint32_t before = entry.size();
    // Unlinking and counting come first, as both need the links and data that the entry is about
    // to lose.
    if (entry.has_links()) unlink(entry);
    memory().header().data_cached_size -= static_cast<uint32_t>(entry.data().size());
    entry.shed_copy();
    return before - entry.size();
}

void cache_pool::link_touch(cache_entry entry) {
    // An entry whose next is the head is already the tail; this also covers a ring of one.
    if (!entry.has_links() || entry.link_next() == header().link_head) return;
    unlink(entry);
    link(entry);
}

void cache_pool::link(cache_entry entry) {
    const pool_memory pool = memory();
    const uint32_t pos = pool.position_of(entry);
    uint32_t& head = pool.header().link_head;
    ++pool.header().cache_link_counts;
    if (head == 0) {
        head = entry.link_prev() = entry.link_next() = pos;
        return;
    }
    // The tail is the head's prev, so adding C to the ring A, B puts it between B and A. With a
    // single entry, head and tail coincide and the same writes still hold.
    const uint32_t last = pool.entry(head).link_prev();
    entry.link_prev() = last;
    entry.link_next() = head;
    pool.entry(last).link_next() = pool.entry(head).link_prev() = pos;
}

void cache_pool::unlink(cache_entry entry) {
    const pool_memory pool = memory();
    const uint32_t pos = pool.position_of(entry);
    const uint32_t prev = entry.link_prev();
    const uint32_t next = entry.link_next();
    pool.entry(prev).link_next() = next;
    pool.entry(next).link_prev() = prev;
    // Removing the head promotes its successor, the next copy to be dropped; an entry that is its
    // own successor leaves the ring empty.
    if (header().link_head == pos) pool.header().link_head = next == pos ? 0 : next;
    --pool.header().cache_link_counts;
}

void cache_pool::defrag(uint32_t units) {
    const uint32_t wanted = free_space::class_for(units);
    ++memory().header().defrag_counts;
    if (free_space::class_of(space().merge()) >= wanted) return;

    while (header().link_head != 0) strip_cache(memory().entry(header().link_head));
    // Copies in entries without links survive the loop above. They are dropped too, but just when
    // all the free space together would still be too small.
    if (space().max_class() < wanted) defrag_by_data_move(header().free_size_4 < units);
}

/// Slides the entries down so that all free space lies at the end. The data-cached list is empty by now, so only the
/// hash chains point to them.
void cache_pool::defrag_by_data_move(bool drop_copies) {
    const pool_memory pool = memory();
    uint32_t packed_end = pool.begin();
    uint32_t pos = pool.begin();
    while (pos < pool.end()) {
        if (pool.is_free(pos)) {
            // Takes the block off the free lists, as its space is about to be overwritten or
            // merged into the final gap.
            pos += space().take(pos) * unit;
            continue;
        }
        const cache_entry entry = pool.entry(pos);
        if (pos != packed_end) {
            // The pointer is redirected before the bytes move, while the entry can still be found
            // under its old position. If the slot lies in an entry not yet moved, it travels along
            // with it.
            const lookup found = find(entry.key());
            if (found.pos != pos) {
                JME_ERR("cache__pool_defrag_by_data_move() break at pos[%u] with invalid hash.", pos);
                break;
            }
            *found.slot = packed_end;
        }
        const uint32_t freed = drop_copies ? shed_copy(entry) : 0;
        const uint32_t size = entry.size();
        // Source and target overlap when the gap is smaller than the entry, hence memmove. It may
        // overwrite the old head, so the size was read before. With a 40-byte gap and a 100-byte
        // entry that sheds 60, 40 bytes move, packed_end advances by 40 and pos by 100.
        std::memmove(&pool.word(packed_end), entry.words(), size);
        packed_end += size;
        pos += size + freed;
    }
    // Also runs after the break above, so that the blocks taken so far return to the free lists.
    if (pos > packed_end) space().release(packed_end, (pos - packed_end) / unit);
}

}  // namespace jme::dps

/*
 * Drives the cache pool and its free lists directly in memory, with no log or store beneath. The
 * fixture uses up all free space, so that a test decides which units are free; the other tests
 * enter keys through set_cache and then read the header counters. Header, entries and free lists
 * all lie in the pool's own memory, which is how the last test can spoil a word and have check()
 * report it.
 */
#include <gmock/gmock.h>

#include <functional>

#include "jcore/depository/cache_pool.h"
#include "test_store.h"

namespace jme::dps {
namespace {

cache_pool make_pool(uint32_t size = 0, uint32_t buckets = 0) {
    return cache_pool::create(size, buckets, key_kind::binary).value();
}

cache_entry put(cache_pool& pool, std::string_view key, uint32_t dlen, bool with_data = true) {
    return pool.set_cache(bytes_of(key), {{0, 0}, dlen}, with_data).value();
}

/// A pool whose data area is all in use, from which a test frees what it likes.
struct free_space_of_pool : testing::Test {
    free_space_of_pool() {
        // A fresh pool of this size is one free block. Once it is taken and overwritten, a join
        // finds no free neighbour that the test did not release itself.
        space.take(memory.begin());
        std::fill(&memory.word(memory.begin()), &memory.word(memory.end()), 1);
    }

    uint32_t at(uint32_t units) const { return memory.begin() + units * unit; }

    cache_pool pool = make_pool(2'000'000);
    pool_memory memory = pool.memory();
    free_space space{memory};
};

TEST_F(free_space_of_pool, joins_fragments_at_once_and_blocks_on_demand) {
    space.release(at(10), 10);
    space.release(at(8), 2);
    EXPECT_EQ(memory.free_units(at(8)), 12u);

    space.release(at(5), 3);
    space.release(at(31), 2);
    EXPECT_EQ(pool.header().free_total_counts, 4u);
    space.release(at(30), 1);
    EXPECT_EQ(memory.free_units(at(30)), 3u);

    // The 3 units at 5 touch the 12 at 8 but stay apart until merge() makes them 15. The second
    // call finds nothing to join, and two pieces remain: 15 units from 5 and 3 from 30.
    EXPECT_EQ(space.merge(), 15u);
    EXPECT_EQ(space.merge(), 0u);
    EXPECT_EQ(space.max_class(), 15u);
    EXPECT_EQ(pool.header().free_total_counts, 2u);
}

TEST_F(free_space_of_pool, prefers_an_exact_block_then_a_large_one_then_the_smallest_that_fits) {
    for (const auto& [first, units] : {std::pair{0u, 3u}, {10, 5}, {100, 3000}, {4000, 2110}, {10'000, 70'000}}) {
        space.release(at(first), units);
    }
    // A result of 0 means no room, here although 70,000 units lie together, while 65,536 are
    // granted below. The 4 units come from the large block and not from the 5 at 10. That leaves
    // 70,000 - 4 - 65,536 = 4460 units, too few for the last request of 5000.
    EXPECT_EQ(space.alloc(65'540), 0u);
    EXPECT_EQ(space.alloc(3), at(0));
    EXPECT_EQ(space.alloc(4), at(10'000));
    EXPECT_EQ(space.alloc(65'536), at(10'004));
    EXPECT_EQ(space.alloc(2100), at(4000));
    EXPECT_EQ(space.alloc(5000), 0u);
}

TEST(cache_pool, brings_its_parameters_into_range) {
    // Bucket counts go up to the next multiple of 128 less one, and 1023 is the least: 1024 gives
    // 9 * 128 - 1 = 1151.
    for (const auto& [asked, given] : {std::pair{0u, 1023u}, {1023, 1023}, {1024, 1151}, {2000, 2047}}) {
        EXPECT_EQ(make_pool(0, asked).header().hash_bucket_counts, given);
    }
    EXPECT_EQ(make_pool().header().cache_pool_size, 356'772u);
    EXPECT_EQ(make_pool(1'000'003).header().cache_pool_size, 1'000'000u);
    EXPECT_FALSE(cache_pool::create(0, UINT32_MAX, key_kind::binary));

    cache_pool large = make_pool(300 << 20);
    EXPECT_EQ(large.header().free_total_counts, 2u);
    large.defrag(3);
    EXPECT_EQ(large.check(), 0);
}

TEST(cache_pool, hashes_follow_their_formulas) {
    // Worked out by hand from the two formulas.
    EXPECT_EQ(hash_binary(test::hex("01 00 00 00 02 00 00 00 ff")), 0x8003u + (0x40'0180u ^ 0xff));
    EXPECT_EQ(hash_string(bytes_of("aB")), ((0x41u + 31) << 4) + 0x42 + 62);
}

TEST(cache_pool, keeps_large_numbers_in_escape_words) {
    // Without escapes an entry is 8 bytes and the key, padded to 4: 8 + 62 gives 72. A key length
    // from 63, a file number from 4095 and a data length from 16,383 each add a word of 4 bytes,
    // so the last case takes 8 + 12 + 64 = 84.
    const struct {
        uint32_t klen, fid, dlen, size;
    } cases[] = {{62, 4094, 16'382, 72}, {63, 4094, 16'382, 76}, {62, 4095, 16'382, 76}, {64, 4095, 16'383, 84}};
    for (const auto& each : cases) {
        cache_pool pool = make_pool();
        const byte_vector key = test::random_bytes(each.klen);
        const data_place place{{each.fid, (1u << 30) - 4}, each.dlen};
        pool.strip_cache(pool.set_cache(key, place, true).value());

        const cache_entry entry = pool.get_cache(key).value();
        EXPECT_EQ(entry.size(), each.size);
        EXPECT_EQ(entry.place(), place);
        EXPECT_EQ(pool.check(), 0);

        byte_vector bytes(index_record{key, place}.size());
        index_record{key, place}.write(bytes);
        EXPECT_EQ(index_record::declared_size(bytes), each.size);
        EXPECT_EQ(index_record::parse(bytes).place, place);
    }
}

TEST(cache_pool, drops_long_copies_first_short_ones_last_and_keys_never) {
    cache_pool pool = make_pool();
    put(pool, "short", 15);
    put(pool, "a", 30'000);
    put(pool, "b", 30'000);
    pool.link_touch(*pool.get_cache(bytes_of("a")));
    EXPECT_EQ(text_of(pool.memory().entry(pool.header().link_head).key()), "b");

    // Room for the longer copy of "b" comes from the copy of "a". The 15 bytes of "short" still
    // count as cached, but that copy is not in the link list.
    put(pool, "b", 40'000);
    EXPECT_EQ(pool.header().cache_link_counts, 1u);
    EXPECT_EQ(pool.header().data_cached_size, 40'015u);

    // The set fails only after it has dropped every copy, even the short one. The entry of "a"
    // keeps its old place and length.
    EXPECT_FALSE(pool.set_cache(bytes_of("a"), {{}, 100'000}, true));
    EXPECT_EQ(pool.header().data_cached_size, 0u);
    EXPECT_EQ(pool.header().free_total_counts, 1u);
    EXPECT_EQ(pool.get_cache(bytes_of("a"))->place().dlen, 30'000u);
    EXPECT_EQ(pool.header().cache_counts, 3u);
    EXPECT_EQ(pool.check(), 0);
}

TEST(cache_pool, check_finds_damage_at_its_level) {
    using damage = std::function<void(pool_memory, cache_entry)>;
    const std::pair<int, damage> cases[] = {
        {-1, [](pool_memory pool, cache_entry) { pool.header().magic[0] = 'x'; }},
        {-2, [](pool_memory pool, cache_entry) { pool.header().bitmap3[2] |= 0x100; }},
        {-2, [](pool_memory pool, cache_entry) { pool.header().bitmap1[0] |= 0x20; }},
        {-2, [](pool_memory pool, cache_entry) { --pool.header().free_total_counts; }},
        {-3, [](pool_memory pool, cache_entry) { pool.bucket(5) = pool.end() - unit; }},
        {-3, [](pool_memory, cache_entry entry) { ++entry.words()[entry.head_size() / unit]; }},
        {-4, [](pool_memory, cache_entry entry) { entry.link_next() = 4; }},
        {-4, [](pool_memory pool, cache_entry entry) { entry.link_next() = pool.position_of(entry); }},
    };
    for (const auto& [code, spoil] : cases) {
        cache_pool pool = make_pool();
        put(pool, "first", 20);
        spoil(pool.memory(), put(pool, "second", 20));
        EXPECT_EQ(pool.check(), code);
        // Each kind of damage must pass unseen one level below the one that finds it: code -3 is
        // checked again at level 1. Code -1 has no lower level.
        if (code < -1) {
            EXPECT_EQ(pool.check(static_cast<check_level>(-code - 2)), 0);
        }
    }
}

}  // namespace
}  // namespace jme::dps

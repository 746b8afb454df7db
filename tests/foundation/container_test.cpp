/*
 * Checks the byte, bit, queue, TLV and hash containers against fixed layouts or a plain standard
 * model. The byte and bit tests read back what they wrote, then run past the end to see how
 * failure shows. The hash tables differ in ownership: `hash_ex` links records that the test itself
 * holds, while `hash_map` is given items and hands out their addresses. Random sizes and ids come
 * from a fixed seed, so a failing run repeats.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "jcore/container/bits.h"
#include "jcore/container/byte_queue.h"
#include "jcore/container/hash_map.h"
#include "jcore/container/tlv.h"
#include "support/support.h"

namespace jme {
namespace {

using test::hex;

TEST(bytes, a_read_or_write_past_the_end_fails_for_good) {
    byte_vector data;
    byte_writer(data).be24(0x010203).le16(0x0504).u8(6);
    EXPECT_EQ(data, hex("010203 0405 06"));

    byte_reader in(data);
    EXPECT_EQ(in.be24(), 0x010203u);
    EXPECT_EQ(in.le16(), 0x0504);
    EXPECT_TRUE(in.ok());
    // One byte, 06, is still left. The two-byte read fails on it, and the one-byte read that would
    // fit then gives 0 too, because a failure sticks.
    EXPECT_EQ(in.be16(), 0);
    EXPECT_EQ(in.u8(), 0);
    EXPECT_FALSE(in.ok());

    span_writer out({data.data(), 3});
    // The second `be16` finds room for one byte and writes neither of its two. The `u8` would fit
    // but is refused as well, so the third byte stays 03.
    out.be16(0xaabb).be16(0xccdd).u8(0xee);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(data, hex("aabb03 0405 06"));
}

TEST(bits, fields_of_every_width_come_back) {
    // Takes the top `width` bits. The shift is done in 64 bits because width 0 shifts by 32, which
    // is undefined for a 32-bit value.
    const auto field = [](unsigned width) { return static_cast<uint32_t>(uint64_t{0x9e3779b9} >> (32 - width)); };
    byte_vector data;
    bit_writer out(data);
    for (unsigned width = 0; width <= 32; ++width) out.write(field(width), width);

    bit_reader in(data);
    for (unsigned width = 0; width <= 32; ++width) EXPECT_EQ(in.read(width), field(width));
    // Widths 0 to 32 add up to 528 bits, exactly 66 bytes, so no padding is left to read. Peeking
    // past the end gives zeros without failing; taking a bit fails.
    EXPECT_EQ(in.peek(32), 0u);
    EXPECT_TRUE(in.ok());
    in.flag();
    EXPECT_FALSE(in.ok());
}

TEST(byte_queue, keeps_order_through_growth_and_reuse) {
    std::mt19937 random(1);
    byte_queue queue;
    byte_vector model;
    for (uint32_t step = 0; step < 2000; ++step) {
        const byte_vector piece = test::random_bytes(random() % 100, step);
        queue.append(piece);
        byte_writer(model).put(piece);
        // Capped at what is held. Slightly more is asked for than added on average, so the queue
        // keeps running empty and starting again.
        const size_t taken = std::min<size_t>(random() % 110, model.size());
        queue.consume(taken);
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(taken));
        ASSERT_EQ(to_vector(queue.data()), model);
    }
}

TEST(tlv, items_have_a_fixed_layout) {
    byte_vector data;
    byte_writer out(data);
    tlv_build_char(out, 1, 1);
    tlv_build(out, 7, uint32_t{258});
    tlv_build(out, 9, bytes_of("abc"));
    EXPECT_EQ(data, hex("01 00000001 01  07 00000004 00000102  09 00000003 616263"));

    // The first item takes 1 + 4 + 1 bytes and the second 1 + 4 + 4, hence offsets 6 and 15.
    // `number` stays 0 for the three-byte value.
    EXPECT_EQ(tlv_parse(byte_span(data).subspan(6))->number, 258u);
    EXPECT_EQ(tlv_parse(byte_span(data).subspan(15))->number, 0u);
    // A cut header, a value one byte short, and a length that would wrap: 5 + 0xfffffffe is 3 in
    // 32 bits, which would seem to fit.
    for (const char* cut : {"02 000000", "02 00000003 aabb", "02 fffffffe aabb"}) {
        EXPECT_FALSE(tlv_parse(hex(cut))) << cut;
    }

    // A length needs all four of its bytes, both ways.
    const byte_vector long_value(0x1'0003, 0x5a);
    byte_vector long_item;
    byte_writer long_out(long_item);
    tlv_build(long_out, 3, long_value);
    EXPECT_EQ(byte_vector(long_item.begin(), long_item.begin() + 5), hex("03 00010003"));
    EXPECT_EQ(tlv_parse(long_item)->value.size(), long_value.size());
    long_item.pop_back();
    EXPECT_FALSE(tlv_parse(long_item));
}

struct record {
    std::string name;
    record* next = nullptr;
};

struct record_traits {
    static const std::string& key(const record& item) { return item.name; }
    static record*& next(record& item) { return item.next; }
};

TEST(hash_ex, follows_its_size_and_notices_a_changed_key) {
    hash_ex<record, record_traits, hash_ex_nocase_keys> table(2, hash_ex_sizing::automatic);
    // Sized up front, since the table links the records themselves and a reallocation would move
    // them.
    std::vector<record> records(100);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].name = "Name" + std::to_string(i);
        hash_ex_add(table, records[i]);
    }
    EXPECT_EQ(table.bucket_counts(), 161u);
    EXPECT_EQ(hash_ex_update(table, 7), -1);

    record twin{"NAME7"};
    hash_ex_add(table, twin);
    // Keys match without regard to case, and of two equal ones the one added last is found first.
    EXPECT_EQ(hash_ex_del(table, "name7"), &twin);
    EXPECT_EQ(hash_ex_get(table, "name7"), &records[7]);

    records[7].name = "other";
    EXPECT_EQ(hash_ex_check(table), -3);
    // The name must go back before the loop, which looks each record up by its current name.
    records[7].name = "Name7";
    for (record& item : records) ASSERT_EQ(hash_ex_del(table, item.name), &item);
    EXPECT_EQ(table.bucket_counts(), 17u);
    EXPECT_EQ(hash_ex_check(table), 0);
}

struct item {
    uint32_t id;
    std::string text;
};

TEST(hash_map, agrees_with_a_standard_map_under_churn) {
    std::mt19937 random(1);
    hash_map<item, &item::id> map;
    std::map<uint32_t, const item*> model;
    for (int step = 0; step < 20000; ++step) {
        const auto id = static_cast<uint32_t>(random() % 500);
        ASSERT_EQ(hash_map_get(map, id), model.contains(id) ? model[id] : nullptr);
        if (model.erase(id)) {
            ASSERT_TRUE(hash_map_del(map, id));
        } else {
            // The model keeps the address, so an item must stay where it is while the table grows
            // around it.
            model[id] = &hash_map_add(map, item{id, std::string(40, 'x')});
        }
    }
    EXPECT_EQ(map.size(), model.size());

    // Changing keys in place leaves the items filed under their old ids until the rehash, which
    // must not move them in memory.
    map.for_each([](item& each) { each.id += 1000; });
    hash_map_rehash(map);
    for (const auto& [id, address] : model) EXPECT_EQ(hash_map_get(map, id + 1000), address);
}

TEST(hash_map, a_walk_survives_adding_and_deleting) {
    hash_map<item, &item::id> map;
    for (uint32_t id = 0; id < 64; ++id) hash_map_add(map, item{id});

    std::multiset<uint32_t> pairs;
    map.for_each([&](item& each) {
        // Copied first, because the next deletion destroys `each`.
        const uint32_t id = each.id;
        pairs.insert(id / 2);
        hash_map_del(map, id);
        // Ids 10 and 11 are partners (10 ^ 1 is 11) and both count as pair 5. Whichever is visited
        // first removes the other, so 64 items give 32 visits. Added ids start at 1000 and would
        // show up as extra pairs if the walk reached them.
        hash_map_del(map, id ^ 1);
        for (uint32_t i = 0; i < 3; ++i) hash_map_add(map, item{1000 + 3 * id + i});
    });
    EXPECT_EQ(pairs.size(), 32u);
    EXPECT_EQ(std::set(pairs.begin(), pairs.end()).size(), 32u);
}

}  // namespace
}  // namespace jme

/*
 * Runs the public dps calls on real directories and compares result codes, file contents and
 * counters with what was asked for. Each test has a temporary directory of its own, and reopening
 * a store there shows what reached the disk. The recovery tests close the store, alter or remove
 * its files, and open it again. Many of the numbers follow from the record sizes: a data record
 * takes 12 bytes plus key and value, an index record 8 bytes plus a short key, both padded to a
 * multiple of 4. The last test checks random work against a std::map.
 */
#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "jcore/depository/records.h"
#include "test_store.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

std::string raw(std::string_view digits) {
    return std::string(text_of(hex(digits)));
}

struct dps_store : testing::Test {
    // Overwrites bytes in place, so the file keeps its length as long as the patch ends within it.
    // An offset beyond the end makes replace() throw. Callers close the store first, so that the
    // next open reads the changed bytes.
    void patch(const std::string& name, size_t offset, std::string_view bytes) const {
        std::string content = read_file(dir / name);
        write_file(dir / name, content.replace(offset, bytes.size(), bytes));
    }
    void append(const std::string& name, const std::string& bytes) const {
        write_file(dir / name, read_file(dir / name) + bytes);
    }

    temp_dir dir;
};

TEST_F(dps_store, writes_its_files_byte_for_byte) {
    test_store store(dir / "a/b");
    // A deletion of a key that is not there succeeds and leaves no trace, not even an empty file
    // after the sync.
    EXPECT_EQ(store.get("key"), "absent");
    EXPECT_EQ(store.set("key", ""), 0);
    EXPECT_EQ(dps_sync(*store), 0);
    EXPECT_THAT(store.files(), IsEmpty());

    store.set("key", "value!");
    store.set("key", "", dps_asyn);
    // The first record takes 12 + 3 + 6 = 21 bytes, padded to 24. The deletion was set with
    // dps_asyn and is not in the file yet; it adds 16 bytes by the time the store is closed.
    EXPECT_EQ(read_file(dir / "a/b/00000000.ddat").size(), 24u);
    store.drain(dps_fetch_open(*store));
    store.close();

    EXPECT_EQ(read_file(dir / "a/b/00000000.ddat"), "dpsd" + raw("03000000 06000000") + "keyvalue!" + raw("000000") +
                                                        "dpsd" + raw("03000000 00000000") + "key" + raw("00"));
    // The low 6 bits of the first word are the key length and its top 14 bits the data length:
    // 0x00180003 stands for 3 and 6. The second word is the position of the data record, so the
    // deletion has length 0 and position 0x18 = 24.
    EXPECT_EQ(read_file(dir / "a/b/00000000.didx"),
              raw("03001800 00000000") + "key" + raw("00 03000000 18000000") + "key" + raw("00"));
    // The task has handle 0x20 = 32 and stands at 0x18 = 24, the end of the two index records of
    // 12 bytes each.
    EXPECT_EQ(read_file(dir / "a/b/00000000.dftc"), raw("20000000 00000000 18000000 01000000"));
}

TEST_F(dps_store, refuses_what_it_cannot_store) {
    EXPECT_FALSE(dps_create("float", dir.path(), 0, 0));
    EXPECT_FALSE(dps_create("int", "", 0, 0));

    test_store store(dir.path(), {}, "INT", 4 << 20);
    dps_set_result result;
    store.set("key", "value", 0, &result);
    EXPECT_EQ(store.set("", "x"), dps_set_invalid);
    EXPECT_EQ(store.set("key", "x", 74), dps_set_invalid);
    // The bytes in data_last belong to the store, and this kind of store takes them back neither
    // as a value nor as a key. A caller who wants to pass them on has to copy them first.
    EXPECT_EQ(store.set("other", text_of(result.data_last)), dps_set_invalid);
    EXPECT_EQ(store.get(text_of(result.data_last)), "error -1");
    EXPECT_EQ(store.set(std::string(1 << 20, 'k'), "x"), dps_set_invalid);
    // The value is larger than the whole pool of 4 MiB, so dropping other copies cannot make room
    // for it.
    EXPECT_EQ(store.set("key", std::string(5 << 20, 'x')), dps_set_no_room);
    EXPECT_EQ(dps_defrag(*store, 0), dps_defrag_invalid);

    const std::string longest(dps::index_record::max_klen, 'k');
    EXPECT_EQ(store.set(longest, std::string(20'000, 'x')), 0);
    store.reopen();
    EXPECT_EQ(store.get("key"), "value");
    EXPECT_EQ(store.get(longest).size(), 20'000u);
}

TEST_F(dps_store, a_full_pool_takes_no_new_keys_but_keeps_working) {
    test_store store(dir.path(), {}, "binary", 400'000);
    int count = 0;
    while (store.set(std::to_string(count) + std::string(200, 'k'), "value", dps_asyn) == 0) ++count;
    EXPECT_EQ(store.set(std::string(200, 'n'), "value"), dps_set_no_room);
    // Pool size less used bytes plus cached copies is the room that keys have not taken. New keys
    // are refused once this falls to about a tenth of the pool; the tolerance of 250 is roughly
    // one entry with its 200-byte key.
    EXPECT_NEAR(400'000 - store.query(dps_item::pool_used_size) + store.query(dps_item::data_cached_size), 40'000, 250);
    // This key is already in the pool, so its value can still be replaced.
    EXPECT_EQ(store.set("0" + std::string(200, 'k'), "other"), 0);
    store.reopen();
    EXPECT_EQ(store.all().size(), static_cast<size_t>(count));
}

TEST_F(dps_store, runs_out_of_file_numbers_cleanly) {
    // 0x3fff is the last file number a store uses. The file named 4000 lies beyond it, is not
    // treated as part of the store and is still there at the end.
    write_file(dir / "00003fff.ddat", "");
    write_file(dir / "00004000.ddat", "");
    test_store store(dir.path(), {.file_size = 40});
    // Each record takes 12 + 1 + 7 = 20 bytes, so two of them fill the file of 40, and the third
    // would need a number that does not exist. The compaction writes the live records from number
    // 0 up, which frees the numbers above.
    EXPECT_EQ(store.set("a", "1234567"), 0);
    EXPECT_EQ(store.set("b", "1234567"), 0);
    EXPECT_EQ(store.set("c", "1"), dps_set_no_room);
    store.reopen();
    store.compact();
    EXPECT_EQ(store.set("c", "1"), 0);
    EXPECT_THAT(store.files(".ddat"), ElementsAre("00000000.ddat", "00000001.ddat", "00004000.ddat"));
}

TEST_F(dps_store, a_directory_serves_one_store_at_a_time) {
    for (const char* key_type : {"binary", "file"}) {
        const std::string path = dir / key_type;
        test_store first(path, {}, key_type);
        for (int i = 0; i < 100; ++i) first.set("k" + std::to_string(i), "v");
        EXPECT_FALSE(dps_create(key_type, path, 0, 0)) << key_type;
        EXPECT_FALSE(dps_create(key_type, path + "/", 0, 0)) << key_type;
        for (int i = 0; i < 100; ++i) ASSERT_EQ(first.get("k" + std::to_string(i)), "v") << key_type;
        // The directory is released here. Without this the constructor of the second store would
        // throw.
        first.close();

        test_store second(path, {}, key_type);
        EXPECT_EQ(second.get("k99"), "v") << key_type;
    }
}

TEST_F(dps_store, only_string_keys_ignore_case) {
    test_store strings(dir / "s", {}, "String");
    test_store binaries(dir / "b");
    for (test_store* store : {&strings, &binaries}) {
        store->set("Key", "1");
        store->set("kEY", "2");
        // Keys are compared over their full length. Were they cut at the zero byte, the lookup of
        // 00 62 below would find this one.
        store->set(raw("00 61"), "3");
        store->reopen();
        EXPECT_EQ(store->get(raw("00 62")), "absent");
    }
    EXPECT_EQ(strings.get("Key"), "2");
    EXPECT_EQ(binaries.get("Key"), "1");
}

TEST_F(dps_store, methods_combine_the_stored_value_with_the_given_one) {
    // Numbers are signed and little-endian, and the result has the width of the wider operand: ff
    // plus 0200 is -1 + 2 = 1, stored as 0100. Sums wrap, as the largest 64-bit number plus 1
    // shows. Nothing is written when the stored number would stay the same, or when 0 is added to
    // an absent key.
    const struct {
        const char* old;
        uint32_t method;
        const char* given;
        int code;
        const char* stored;  // None when nothing is written.
    } cases[] = {
        {"07000000 00000000", dps_add, "05000000", 0, "0c000000 00000000"},
        {"ffffffff ffffff7f", dps_add, "01", 0, "00000000 00000080"},
        {"ff", dps_add, "0200", 0, "0100"},
        {"07", dps_add, "00000000", 0, nullptr},
        {"", dps_add, "00", 0, nullptr},
        {"", dps_add, "09", 0, "09"},
        {"03", dps_max, "03", 0, nullptr},
        {"fe", dps_max, "01", 0, "01"},
        {"03", dps_min, "ffff", 0, "ffff"},
        {"03", dps_if_absent, "04", 0, nullptr},
        {"", dps_if_absent, "040506", 0, "040506"},
        {"", dps_add, "", dps_set_no_operand, nullptr},
        {"03", dps_if_absent, "", dps_set_method_failed, nullptr},
        {"03", dps_add, "010203", dps_set_method_failed, nullptr},
        {"03", 4, "01", dps_set_method_failed, nullptr},
    };
    test_store store(dir.path());
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.old) + " with " + each.given);
        // An empty old value deletes what the case before has left. After the reopen the method
        // has to fetch its operand from the log, because the pool no longer holds a copy.
        store.set("n", raw(each.old));
        store.reopen();
        const uint64_t size = store.query(dps_item::dat_total_size);

        dps_set_result result;
        EXPECT_EQ(store.set("n", raw(each.given), each.method, &result), each.code);
        EXPECT_EQ(result.existed, *each.old != 0);
        EXPECT_EQ(text_of(result.data_last), raw(each.stored ? each.stored : ""));
        EXPECT_EQ(store.query(dps_item::dat_total_size) > size, each.stored != nullptr);
        const std::string now = raw(each.stored ? each.stored : each.old);
        EXPECT_EQ(store.get("n"), now.empty() ? "absent" : now);
    }
}

TEST_F(dps_store, counts_and_dumps_what_it_does) {
    test_store store(dir.path());
    store.set("key", "value");
    store.reopen();
    dps_value value;
    // After a reopen the pool knows the key and the length of its data but holds no copy. A
    // cached-only get still succeeds, with empty data and dlen 5.
    EXPECT_EQ(dps_get(*store, dps_cached_only, bytes_of("key"), value), 0);
    EXPECT_TRUE(value.data.empty());
    EXPECT_EQ(value.dlen, 5u);
    for (const char* key : {"key", "key", "none"}) store.get(key);

    dps_item_value item;
    EXPECT_EQ(dps_query(*store, dps_item{24}, item), -1);
    EXPECT_EQ(dps_query_set(*store, dps_item::defrag_suspended, 1), 0);
    EXPECT_EQ(dps_query_set(*store, dps_item::set_counts, 1), -1);

    testing::internal::CaptureStdout();
    dps_dump(*store);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(dump, '\n'), 27);
    for (const char* line :
         {"key_type                : binary", "cache_his_size          : 32 B", "data_valid_size         : 5 B",
          "idx_total_size          : 12 B", "dat_total_size          : 20 B", "get_total_counts        : 4",
          "get_cache_hit_counts    : 2"}) {
        EXPECT_THAT(dump, HasSubstr(line));
    }
}

TEST_F(dps_store, file_keys_name_a_file_each) {
    test_store store(dir.path(), {}, "file");
    const std::string key = raw("01 ab");
    dps_set_result result;
    EXPECT_EQ(store.set(key, raw("05"), dps_add, &result), 0);
    EXPECT_FALSE(result.existed);
    // Unlike the other kinds of store, this one accepts its own data_last as input: 5 + 5 gives
    // 0a.
    EXPECT_EQ(store.set(key, text_of(result.data_last), dps_add, &result), 0);
    EXPECT_EQ(store.set(key, "other", dps_if_absent, &result), 0);
    EXPECT_EQ(text_of(result.data_last), raw("0a"));
    EXPECT_EQ(store.set(key, "odd", dps_add), dps_file_method_failed);
    EXPECT_EQ(read_file(dir / "01ab"), raw("0a"));
    EXPECT_EQ(store.set(key, ""), 0);
    EXPECT_EQ(store.get(key), "absent");
    EXPECT_THAT(store.files(), IsEmpty());

    // An empty file counts as a key with an empty value, although setting an empty value removes
    // the file.
    write_file(dir / "61", "");
    EXPECT_EQ(store.get("a"), "");
    // A directory that is not empty stands where the file of "b" belongs (0x62), so it can be
    // neither removed, replaced nor read.
    std::filesystem::create_directories(dir / "62/occupied");
    EXPECT_EQ(store.set("b", ""), dps_file_unwritten);
    EXPECT_EQ(store.set("b", "x"), dps_file_unwritten);
    EXPECT_EQ(store.set("b", "x", dps_add), dps_file_unreadable);
    // Each key byte becomes two hex digits, so 128 bytes would need a name of 256 characters, one
    // more than common file systems allow.
    EXPECT_EQ(store.set(std::string(128, 'k'), "x"), dps_file_key_too_long);
    EXPECT_EQ(dps_sync(*store), -1);
    EXPECT_EQ(dps_fetch_open(*store), -1);
}

TEST_F(dps_store, opens_only_the_files_that_are_its_own_and_settles_twins) {
    test_store store(dir.path());
    store.set("a", "1");
    const int task = dps_fetch_open(*store);
    store.drain(task);
    store.close();
    // A store's own names are eight lower-case hex digits and an exact suffix. Had one of these
    // counted as a data file, dat_fid would not be 0. The .bak file is removed because the index
    // it belongs to is present.
    for (const char* name : {"00000001.ddat.old", "00000002.DDAT", "0000000A.ddat", "00000000.didx.bak"}) {
        write_file(dir / name, "not a record at all");
    }
    store.open();
    EXPECT_EQ(store.query(dps_item::dat_fid), 0u);
    EXPECT_THAT(store.files(".bak"), IsEmpty());

    store.close();
    // With only the .bak left, the open has to take it back as the index. A rebuilt index would
    // have cost the task its place, and the drain would not end at once.
    std::filesystem::rename(dir / "00000000.didx", dir / "00000000.didx.bak");
    store.open();
    EXPECT_THAT(store.drain(task), IsEmpty());
    EXPECT_EQ(store.get("a"), "1");
}

TEST_F(dps_store, a_damaged_index_costs_the_tasks_and_no_data) {
    // Each patch hits one of two index records of 12 bytes. Offset 1 sets a bit of the file
    // number, which turns file 0 into file 4. The last one moves "b" from position 16 to 12, where
    // no data record starts.
    const std::pair<size_t, const char*> damages[] = {
        {0, "00"},                          // no key
        {4, "02"},                          // an unaligned position
        {4, "fcffffff"},                    // one that wraps
        {1, "01"},                          // a file beyond the last
        {0, "3f000400 00000000 fcffffff"},  // a key length that wraps
        {12, "01000400 0c000000"},          // the furthest record is not where it says
    };
    int round = 0;
    for (const auto& [offset, bytes] : damages) {
        const std::string name = std::to_string(++round);
        test_store store(dir / name);
        store.set("a", "1");
        store.set("b", "2");
        const int task = dps_fetch_open(*store);
        store.close();
        patch(name + "/00000000.didx", offset, raw(bytes));
        store.open();
        // A damaged index is built anew from the data log. The saved position belonged to the old
        // index, so the task goes while both keys stay.
        EXPECT_EQ(dps_fetch_close(*store, task), dps_fetch_unknown_handle) << bytes;
        EXPECT_EQ(store.all(), (contents{{"a", "1"}, {"b", "2"}})) << bytes;
    }
}

TEST_F(dps_store, damaged_data_costs_a_rebuild_only_the_records_around_it) {
    test_store store(dir.path());
    for (const char* key : {"a", "b", "c", "d"}) store.set(key, "1");
    store.close();
    // Records take 16 bytes here, so offset 32 is the start of "c". The scan also gives up "b",
    // which ends at the damage, but finds "d" behind it. The three bytes appended next are a torn
    // record at the end, and "e" must still be found after them.
    patch("00000000.ddat", 32, "xxxx");
    append("00000000.ddat", "dps");
    store.open();
    store.set("e", "1");
    store.reopen_without_index();
    EXPECT_EQ(store.all(), (contents{{"a", "1"}, {"d", "1"}, {"e", "1"}}));
}

TEST_F(dps_store, compaction_rescues_what_damage_hides_and_drops_what_is_gone) {
    // Three records of 16 bytes fill a file: a to c in file 0, d to f in file 1, g in file 2. The
    // patch hits the head of "b", which the index still knows, so compaction saves it. The cut to
    // 40 bytes takes part of "f", which is lost.
    test_store store(dir.path(), {.file_size = 48});
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) store.set(key, key);
    store.close();
    patch("00000000.ddat", 16, "xxxx");
    std::filesystem::resize_file(dir / "00000001.ddat", 40);
    store.open();
    EXPECT_EQ(store.get("f"), "error -4");

    store.compact();
    store.reopen_without_index();
    EXPECT_EQ(store.all(), (contents{{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"g", "g"}}));
}

TEST_F(dps_store, compaction_leaves_only_live_records_and_keeps_copies) {
    test_store store(dir.path());
    EXPECT_EQ(dps_defrag(*store, 1), dps_defrag_done);
    for (const char* key : {"a", "b", "c", "c"}) store.set(key, "1");
    store.set("b", "");
    store.compact();

    // Five records were written, two of them live: 2 * 16 bytes of data and 2 * 12 bytes of index
    // remain.
    EXPECT_THAT(store.files(), ElementsAre("00000000.ddat", "00000000.didx"));
    EXPECT_EQ(read_file(dir / "00000000.ddat").size(), 32u);
    EXPECT_EQ(read_file(dir / "00000000.didx").size(), 24u);
    EXPECT_EQ(store.query(dps_item::data_cached_size), 2u);
    EXPECT_EQ(store.query(dps_item::dat_defrag_counts), 1u);
    EXPECT_EQ(store.query(dps_item::dat_defrag_block_counts), 3u);
    EXPECT_THAT(store.drain(dps_fetch_open(*store)), ElementsAre("a", "c"));
}

TEST_F(dps_store, compaction_from_a_gap_spares_the_files_below_and_keeps_their_keys_deleted) {
    // Two records fill a file: a and b, c and c, c and d, then the deletion of "a". Without file 1
    // the compaction starts above the gap and leaves file 0 alone. The old record of "a" is still
    // in there, so its deletion has to survive, or a rebuild would bring the key back.
    test_store store(dir.path(), {.file_size = 32});
    for (const char* key : {"a", "b", "c", "c", "c", "d"}) store.set(key, "1");
    store.set("a", "");
    store.close();
    std::filesystem::remove(dir / "00000001.ddat");
    const std::string lowest = read_file(dir / "00000000.ddat");
    store.open();
    store.compact();
    EXPECT_EQ(read_file(dir / "00000000.ddat"), lowest);
    store.reopen_without_index();
    EXPECT_EQ(store.all(), (contents{{"b", "1"}, {"c", "1"}, {"d", "1"}}));
}

TEST_F(dps_store, compaction_starts_by_itself_and_comes_to_rest) {
    test_store store(dir.path(), {.file_size = 20'000, .defrag_step = 1000, .defrag_floor = 50'000});
    // Each record is padded to 20 bytes, so 4096 sets write 81,920 bytes, more than the floor of
    // 50,000. No step has run by then; the gets that follow carry the run along.
    for (int i = 0; i < 4096; ++i) store.set(std::to_string(i % 100), "value", dps_asyn);
    EXPECT_EQ(store.query(dps_item::dat_defrag_block_counts), 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(store.get(std::to_string(i % 100)), "value");
    // One run is enough: the remaining gets start no other. dat_total_size still counts all that
    // was set, while the file holds the 100 live records.
    EXPECT_EQ(store.query(dps_item::dat_defrag_counts), 1u);
    EXPECT_EQ(store.query(dps_item::dat_total_size), 4096u * 20);
    EXPECT_EQ(read_file(dir / "00000000.ddat").size(), 100u * 20);
}

TEST_F(dps_store, keys_set_again_and_again_leave_logs_near_the_size_of_what_lives) {
    test_store store(dir.path(), {}, "binary", 16 << 20);
    const std::string value(100, 'v');
    const auto set_all = [&] {
        for (int i = 0; i < 20'000; ++i) ASSERT_EQ(store.set("key " + std::to_string(i), value, dps_asyn), 0);
        ASSERT_EQ(dps_sync(*store), 0);
    };
    const auto bytes = [&](std::string_view suffix) {
        uint64_t total = 0;
        for (const std::string& name : store.files(suffix)) total += std::filesystem::file_size(dir / name);
        return total;
    };
    set_all();
    // After one round every record is live, which makes these sizes the measure for the limits
    // below. Sixteen rounds without compaction would leave sixteen times as much.
    const uint64_t data = bytes(".ddat"), index = bytes(".didx");
    // A walk reads each record that the index log holds, dead or alive.
    for (int round = 1; round < 16; ++round) set_all();
    EXPECT_LT(bytes(".ddat"), 2 * data);
    EXPECT_LT(bytes(".didx"), 2 * index);
    EXPECT_EQ(store.drain(dps_fetch_open(*store)).size(), 20'000u);
}

TEST_F(dps_store, a_task_follows_the_latest_changes_across_restarts) {
    test_store store(dir.path());
    for (const char* key : {"a", "b", "c", "d", "a"}) store.set(key, "1", dps_asyn);
    const int task = dps_fetch_open(*store);
    contents seen;
    // Delivers "b": the walk passes over the first record of "a", because a later one has replaced
    // it. "a" therefore comes last, and "c" is skipped once it is deleted.
    EXPECT_EQ(store.fetch(task, seen), 0);
    store.set("c", "");
    store.reopen();

    byte_span key;
    dps_value value;
    EXPECT_EQ(dps_fetch(*store, task, dps_cached_only, key, value), 0);
    EXPECT_EQ(text_of(key), "d");
    EXPECT_TRUE(value.data.empty());
    EXPECT_THAT(store.drain(task), ElementsAre("a"));
    EXPECT_THAT(store.drain(task), IsEmpty());
    store.reopen();
    // A task that has reached its end is not finished for good; it goes on with whatever is set
    // later.
    store.set("b", "2");
    EXPECT_THAT(store.drain(task), ElementsAre("b"));
}

TEST_F(dps_store, a_walk_over_more_than_the_pool_holds_leaves_its_copies_in_place) {
    test_store store(dir.path(), {}, "binary", 1 << 20);
    contents model;
    for (int i = 0; i < 6000; ++i) model["k" + std::to_string(i)] = std::string(200, static_cast<char>('a' + i % 26));
    for (const auto& [key, value] : model) ASSERT_EQ(store.set(key, value, dps_asyn), 0);
    for (int i = 0; i < 6000; i += 3) {
        // Every third key changes: odd numbers are deleted and even ones get a short value, so
        // "k3" goes and "k6" becomes "newer 6".
        const change next{"k" + std::to_string(i), i % 2 ? "" : "newer " + std::to_string(i)};
        ASSERT_EQ(store.set(next.key, next.value), 0);
        next.apply_to(model);
    }
    // Lists the keys whose data lies in the pool. Only cached-only gets are used, as a plain get
    // could load data and change what is being measured.
    const auto copies = [&] {
        std::set<std::string> held;
        dps_value value;
        for (const auto& [key, ignored] : model) {
            if (dps_get(*store, dps_cached_only, bytes_of(key), value) == 0 && !value.data.empty()) held.insert(key);
        }
        return held;
    };
    const std::set<std::string> before = copies();
    // The test shows something only if the pool holds some copies and far from all. The walk must
    // then read the rest from the log without pushing out a copy.
    ASSERT_GT(before.size(), 100u);
    ASSERT_LT(before.size(), model.size() * 3 / 4);
    const uint64_t pool_defrags = store.query(dps_item::defrag_counts);

    std::map<std::string, int> deliveries;
    contents seen;
    const int task = dps_fetch_open(*store);
    for (const std::string& key : store.drain(task, seen)) ++deliveries[key];
    EXPECT_EQ(seen, model);
    EXPECT_TRUE(std::ranges::all_of(deliveries, [](const auto& each) { return each.second == 1; }));

    EXPECT_EQ(store.query(dps_item::defrag_counts), pool_defrags);
    EXPECT_EQ(copies(), before);
    EXPECT_EQ(dps_check(*store), 0);
    for (const auto& [key, value] : model) ASSERT_EQ(store.get(key), value) << key;
}

TEST_F(dps_store, a_record_that_fills_the_place_of_a_stale_one_is_replayed) {
    // As after a kill in a compaction: the index names a place that a record of another key of the same size has
    // taken, and the replay of the data log begins behind it.
    test_store(dir / "old").set("a", "1");
    test_store store(dir / "new");
    store.set("b", "2");
    store.close();
    // The copied index names "a" at position 0 of file 0, which is just where the new store has
    // the record of "b", also 16 bytes long.
    std::filesystem::copy_file(dir / "old/00000000.didx", dir / "new/00000000.didx",
                               std::filesystem::copy_options::overwrite_existing);
    store.open();
    EXPECT_EQ(store.get("b"), "2");
}

TEST_F(dps_store, a_task_saved_beyond_the_index_is_dropped_though_a_rebuild_reaches_it_again) {
    test_store store(dir.path());
    store.set("a", "1");
    store.set("b", "2");
    const int task = dps_fetch_open(*store);
    store.drain(task);
    // The task was saved at 24, behind two index records. With the index gone that position lies
    // beyond its end, and the task is dropped although the rebuild writes 24 bytes again.
    store.reopen_without_index();
    EXPECT_EQ(dps_fetch_close(*store, task), dps_fetch_unknown_handle);
    EXPECT_EQ(store.all(), (contents{{"a", "1"}, {"b", "2"}}));
}

TEST_F(dps_store, the_33rd_task_takes_over_the_one_used_last) {
    test_store store(dir.path());
    store.set("a", "1");
    // Handles run from 32 to 63. When all are taken, the next open reuses the task with the latest
    // use and starts it from the beginning, so that 40 delivers "a" again.
    for (int handle = 32; handle < 64; ++handle) EXPECT_EQ(dps_fetch_open(*store), handle);
    store.drain(40);
    EXPECT_EQ(dps_fetch_open(*store), 40);
    EXPECT_THAT(store.drain(40), ElementsAre("a"));

    // Also after a reopen, which restores the tasks with their stamps.
    store.drain(45);
    store.reopen();
    EXPECT_EQ(dps_fetch_open(*store), 45);
    store.drain(50);
    store.drain(33);
    EXPECT_EQ(dps_fetch_open(*store), 33);

    EXPECT_EQ(dps_fetch_close(*store, 0), dps_fetch_invalid);
    EXPECT_EQ(dps_fetch_close(*store, 8), dps_fetch_unknown_handle);
    for (int handle = 32; handle < 64; ++handle) EXPECT_EQ(dps_fetch_close(*store, handle), 0);
    EXPECT_THAT(store.files(".dftc"), IsEmpty());
}

struct workload {
    const char* name;
    dps_limits limits;
    uint32_t keys, longest, operations;
};

struct random_operations : testing::TestWithParam<workload> {};

TEST_P(random_operations, agree_with_a_map) {
    const workload& work = GetParam();
    temp_dir dir;
    test_store store(dir.path(), work.limits);
    // The number of keys is also the seed, so each workload repeats the same operations on every
    // run.
    random_changes random(work.keys, work.keys, work.longest);
    contents model;
    contents seen;
    int task = dps_fetch_open(*store);
    uint64_t runs = 0;

    // The helpers of the store report with EXPECT, which does not leave this function.
    // HasFailure() ends the loop at the first such report.
    for (uint32_t i = 0; i < work.operations && !HasFailure(); ++i) {
        const uint32_t choice = random.below(1000);
        if (choice < 550) {
            const change next = random.next();
            ASSERT_EQ(store.set(next.key, next.value, next.flag), 0);
            next.apply_to(model);
        } else if (choice < 750) {
            const std::string key = random.key();
            // Asks contains() first, because model[key] alone would add the missing key to the
            // model.
            ASSERT_EQ(store.get(key), model.contains(key) ? model[key] : "absent");
        } else if (choice < 960) {
            ASSERT_GE(store.fetch(task, seen), 0);
        } else if (choice < 980) {
            ASSERT_EQ(dps_check(*store), 0);
        } else if (choice < 990) {
            ASSERT_GE(dps_defrag(*store, 1 + random.below(300)), 0);
        } else if (choice < 993) {
            store.drain(task, seen);
            // The task may also have delivered keys that were deleted afterwards. seen therefore
            // has to include the model but need not equal it.
            ASSERT_TRUE(covers(seen, model));
        } else if (choice < 995) {
            ASSERT_EQ(store.all(), model);
        } else if (choice < 999) {
            // Adds the runs that this store has counted before another takes its place. The check
            // after the loop makes sure that compaction really took part.
            runs += store.query(dps_item::dat_defrag_counts);
            store.reopen();
        } else {
            // The rebuild would drop this task anyway. Its successor starts at the beginning, so
            // seen has to be emptied as well.
            dps_fetch_close(*store, task);
            store.reopen_without_index();
            ASSERT_EQ(store.all(), model);
            task = dps_fetch_open(*store);
            seen.clear();
        }
    }
    EXPECT_GT(runs, 5u);
    store.reopen();
    EXPECT_EQ(store.all(), model);
}

// The empty prefix leaves the workload's own name to tell the tests apart, as in
// agree_with_a_map/few_keys.
INSTANTIATE_TEST_SUITE_P(
    , random_operations,
    testing::Values(workload{"few_keys", tiny_limits, 6, 20, 20'000},
                    workload{"many_files", tiny_limits, 60, 100, 20'000},
                    workload{
                        "full_pool", {.file_size = 40'000, .hold_size = 9000, .defrag_step = 8000}, 900, 900, 20'000},
                    workload{"long_values", {.file_size = 200'000, .defrag_step = 30'000}, 40, 30'000, 5000}),
    [](const auto& each) { return each.param.name; });

}  // namespace
}  // namespace jme::test

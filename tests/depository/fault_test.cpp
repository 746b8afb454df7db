// Kills and full disks. This program replaces the C library's calls that change files, so the store under test is the
// very one that ships.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>

#include "test_store.h"

namespace {

/// While it lives, `allow` is asked before every write, cut, rename and removal, and every other write is a short one.
/// What `allow` itself does to files passes unasked.
class file_faults {
public:
    explicit file_faults(std::function<bool()> allow) : allow_(std::move(allow)), outer_(std::exchange(active, this)) {}
    file_faults(const file_faults&) = delete;
    ~file_faults() { active = outer_; }

    static bool permits() {
        file_faults* const self = std::exchange(active, nullptr);
        const bool allowed = !self || self->allow_();
        active = self;
        if (!allowed) errno = ENOSPC;
        return allowed;
    }

    static size_t accepted_size(size_t size) {
        return active && ++active->writes_ % 2 ? 1 + active->random_() % size : size;
    }

private:
    static inline file_faults* active = nullptr;

    std::function<bool()> allow_;
    file_faults* outer_;
    uint32_t writes_ = 0;
    std::minstd_rand random_;
};

}  // namespace

extern "C" {
ssize_t pwrite(int file, const void* data, size_t size, off_t offset) {
    return file_faults::permits() ? syscall(SYS_pwrite64, file, data, file_faults::accepted_size(size), offset) : -1;
}
int ftruncate(int file, off_t size) noexcept {
    return file_faults::permits() ? static_cast<int>(syscall(SYS_ftruncate, file, size)) : -1;
}
int rename(const char* from, const char* to) noexcept {
    return file_faults::permits() ? renameat(AT_FDCWD, from, AT_FDCWD, to) : -1;
}
int remove(const char* name) noexcept {
    if (!file_faults::permits()) return -1;
    const int result = unlink(name);
    return result != 0 && errno == EISDIR ? rmdir(name) : result;
}
}

namespace jme::test {
namespace {

/// The directory as a kill at this moment would leave it.
struct remains : temp_dir {
    explicit remains(const std::string& original) { std::filesystem::copy(original, path()); }
};

/// The store's side of a scenario, and what may be found after a kill in it.
class scenario {
public:
    scenario(uint32_t seed, uint32_t keys) : random_(seed, keys, 40) {}

    void run(uint32_t operations) {
        const file_faults faults([this] {
            watch_phase();
            check_remains(dir_.path(), ++stops_ % 16 == 0);
            return true;
        });
        for (uint32_t i = 0; i < operations && !testing::Test::HasFailure(); ++i) operate();
    }

    uint32_t stops() const { return stops_; }
    uint32_t compactions() const { return compactions_; }

private:
    void operate() {
        const uint64_t runs = store_.query(dps_item::dat_defrag_counts);
        const uint32_t choice = random_.below(100);
        if (choice < 62) {
            set(random_.next());
        } else if (choice < 86) {
            EXPECT_GE(store_.fetch(task_, seen_), 0);
        } else if (choice < 89) {
            EXPECT_EQ(dps_sync(*store_), 0);
            settle();
        } else if (choice < 98) {
            EXPECT_GE(dps_defrag(*store_, 1), 0);
        } else {
            store_.reopen();
            settle();
            in_index_phase_ = false;
        }
        watch_phase();
        if (store_.query(dps_item::dat_defrag_counts) > runs) in_index_phase_ = false;
    }

    /// The first phase of a compaction ends when the end of the data log moves back.
    void watch_phase() {
        const key_list files = store_.files(".ddat");
        decltype(data_end_) end;
        if (!files.empty()) end = {files.back(), std::filesystem::file_size(dir_ / files.back())};
        if (end < std::exchange(data_end_, end)) {
            in_index_phase_ = true;
            ++compactions_;
        }
    }

    void set(const change& next) {
        contents after = possible_.back();
        next.apply_to(after);
        const bool writes = after != possible_.back();
        possible_.push_back(std::move(after));
        EXPECT_EQ(store_.set(next.key, next.value, next.flag), 0);
        if (writes && next.flag != dps_asyn) settle();
    }

    void settle() { possible_.erase(possible_.begin(), possible_.end() - 1); }

    void check_remains(const std::string& path, bool kill_recovery_too) {
        if (testing::Test::HasFailure()) return;
        SCOPED_TRACE("stop " + std::to_string(stops_));
        const remains left(path);
        std::optional<test_store> store;
        {
            const file_faults faults([&] {
                if (kill_recovery_too) check_remains(left.path(), false);
                return true;
            });
            store.emplace(left.path(), tiny_limits);
        }
        contents found = store->all();
        EXPECT_NE(std::ranges::find(possible_, found), possible_.end()) << testing::PrintToString(found);
        check_task(*store, found);

        // Whatever the kill has left must not come to light later.
        EXPECT_EQ(store->set("later", found["later"] = "value"), 0);
        if (stops_ % 4 == 0) store->compact();
        store->reopen();
        EXPECT_EQ(store->all(), found);
        store->reopen_without_index();
        EXPECT_EQ(store->all(), found);
    }

    void check_task(test_store& store, const contents& found) {
        contents seen = seen_;
        if (store.fetch(task_, seen) == dps_fetch_unknown_handle) {
            EXPECT_TRUE(in_index_phase_);
            return;
        }
        store.drain(task_, seen);
        EXPECT_TRUE(covers(seen, found));
    }

    temp_dir dir_;
    test_store store_{dir_.path(), tiny_limits};
    random_changes random_;
    const int task_ = dps_fetch_open(*store_);
    contents seen_;
    std::vector<contents> possible_{{}};  // From the last state that was promised to the latest.
    std::pair<std::string, uintmax_t> data_end_;
    bool in_index_phase_ = false;
    uint32_t stops_ = 0;
    uint32_t compactions_ = 0;
};

TEST(the_replaced_calls, still_remove_directories) {
    std::string path;
    {
        const temp_dir dir;
        std::filesystem::create_directories(dir / "a/b");
        write_file(dir / "a/b/c", "x");
        path = dir.path();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

struct a_kill : testing::TestWithParam<uint32_t> {};

TEST_P(a_kill, at_any_change_of_a_file_keeps_the_promise) {
    scenario work(GetParam(), GetParam());
    work.run(140);
    EXPECT_GT(work.stops(), 200u);
    EXPECT_GT(work.compactions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(with_keys, a_kill, testing::Values(2, 30), testing::PrintToStringParamName());

/// "a" to "f" set twice, which fills data files 0 and 1, then `more`, and a compaction that has moved the live records
/// down into new files and gone on into the index, whose old records still name the places that they had.
void set_twice_and_compact_the_data(test_store& store, const key_list& more = {}) {
    for (const char* value : {"1", "2"}) {
        for (const char* key : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(store.set(key, value), 0);
    }
    for (const std::string& key : more) ASSERT_EQ(store.set(key, "1"), 0);
    const size_t files = store.files(".ddat").size();
    while (store.query(dps_item::dat_defrag_block_counts) < files) ASSERT_EQ(dps_defrag(*store, 1), dps_defrag_more);
}

TEST(a_kill_in_an_index_compaction, keeps_a_set_whose_index_record_a_failed_flush_held_back) {
    // The index still names "s" at the start of the old data file 2, with the size of "m". Once "m" has taken that
    // place, the open after the kill replays the data log from behind it, so "n" must not be acknowledged while its
    // index record is held.
    temp_dir dir;
    test_store store(dir.path(), {.file_size = 96, .defrag_step = 1});
    ASSERT_NO_FATAL_FAILURE(set_twice_and_compact_the_data(store, {"s"}));
    const std::string value(60, 'n');
    ASSERT_EQ(store.set("n", value), 0);
    int result = 0;
    {
        // One write fails: the flush of the compaction step that "m" takes on, or else the data of "m".
        const file_faults faults([calls = 0]() mutable { return calls++ != 0; });
        result = store.set("m", "1");
    }
    ASSERT_EQ(std::filesystem::file_size(dir / "00000002.ddat"), result == 0 ? 16u : 0u);

    const remains left(dir.path());
    test_store copy(left.path(), {.file_size = 96});
    EXPECT_EQ(copy.get("n"), value);
    EXPECT_EQ(copy.get("m"), result == 0 ? "1" : "absent");
}

TEST(a_kill_in_an_index_compaction, invents_no_key_from_a_value_that_holds_a_record) {
    // The index still names "f" at the end of the old data file 1, where the new value of "n" ends with the bytes of a
    // record of that size.
    temp_dir dir;
    test_store store(dir.path(), {.file_size = 96, .defrag_step = 1});
    ASSERT_NO_FATAL_FAILURE(set_twice_and_compact_the_data(store));
    const std::string value =
        std::string(67, 'v') + "dpsd" + std::string(text_of(hex("01000000 01000000"))) + "z1" + std::string(2, '\0');
    ASSERT_EQ(store.set("n", value), 0);

    const remains left(dir.path());
    test_store copy(left.path(), {.file_size = 96});
    EXPECT_EQ(copy.get("z"), "absent");
    EXPECT_EQ(copy.get("n"), value);
}

TEST(a_kill_in_an_index_compaction, leaves_a_task_in_a_twin_a_place_that_is_right_in_the_file_it_shadows) {
    // All records are in index file 0, whose first is longer than the copy at the twin's start: the task's place in
    // the twin lies inside it in the file that the twin shadows. The new sets take the data log back as far as the
    // old records name it, so that the open after the kill keeps the index and the task.
    temp_dir dir;
    test_store store(dir.path(), {.file_size = 256, .defrag_step = 1});
    const std::string value(60, 'v');
    for (const change& each : {change{"xxxxx", value}, change{"xxxxx"}, change{"b", value}, change{"c", value}}) {
        ASSERT_EQ(store.set(each.key, each.value), 0);
    }
    // The data moves to file 1 and back, which removes both.
    while (store.query(dps_item::dat_defrag_block_counts) < 2) ASSERT_EQ(dps_defrag(*store, 1), dps_defrag_more);
    for (const char* key : {"e", "f", "g"}) ASSERT_EQ(store.set(key, value), 0);
    while (!std::filesystem::exists(dir / "00000000.didx.bak")) ASSERT_EQ(dps_defrag(*store, 1), dps_defrag_more);

    const int task = dps_fetch_open(*store);
    contents seen;
    ASSERT_EQ(store.fetch(task, seen), 0);
    ASSERT_EQ(dps_sync(*store), 0);
    ASSERT_TRUE(std::filesystem::exists(dir / "00000000.didx.bak"));

    const remains left(dir.path());
    test_store copy(left.path());
    copy.drain(task, seen);
    EXPECT_EQ(seen, (contents{{"b", value}, {"c", value}, {"e", value}, {"f", value}, {"g", value}}));
}

TEST(a_file_value, is_old_or_new_after_a_kill_or_a_failure) {
    temp_dir dir;
    test_store store(dir.path(), {}, "file");
    const std::string key(127, 'k');
    ASSERT_EQ(store.set(key, "the old value"), 0);

    int result = -1;
    for (int allowed = 0; result != 0; ++allowed) {
        const file_faults faults([&, calls = 0]() mutable {
            const remains left(dir.path());
            EXPECT_EQ(test_store(left.path(), {}, "file").get(key), "the old value");
            return calls++ != allowed;
        });
        result = store.set(key, "the new one");
        EXPECT_EQ(store.get(key), result == 0 ? "the new one" : "the old value");
        EXPECT_EQ(store.files().size(), 1u);
    }
}

TEST(a_full_disk, is_an_error_and_loses_nothing_acknowledged) {
    temp_dir dir;
    test_store store(dir.path(), tiny_limits);
    random_changes random(1, 30, 60);
    const int task = dps_fetch_open(*store);
    contents model;
    contents seen;
    std::map<int, int> results;

    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        {
            const file_faults faults([&, full = false]() mutable { return !(full ^= random.below(6) == 0); });
            for (int i = 0; i < 40; ++i) {
                const change next = random.next();
                const int result = store.set(next.key, next.value, next.flag);
                ++results[result];

                // Only a failure of the index may leave the new value in place.
                const std::string now = store.get(next.key);
                const bool has_new = now == (next.value.empty() ? "absent" : next.value);
                if (result == 0 || (result == dps_set_index_unwritten && has_new)) next.apply_to(model);
                ASSERT_EQ(now, model.contains(next.key) ? model[next.key] : "absent");
                if (random.below(3) == 0) store.fetch(task, seen);
                if (random.below(40) == 0) dps_defrag(*store, 1);
            }
        }
        ASSERT_EQ(dps_sync(*store), 0);
        ASSERT_EQ(dps_check(*store), 0);
        const remains left(dir.path());
        test_store copy(left.path(), tiny_limits);
        EXPECT_EQ(copy.all(), model);
        copy.reopen_without_index();
        EXPECT_EQ(copy.all(), model);
    }
    store.drain(task, seen);
    EXPECT_TRUE(covers(seen, model));
    EXPECT_GT(store.query(dps_item::dat_defrag_counts), 5u);
    EXPECT_EQ(results.size(), 3u);

    const file_faults faults([] { return false; });
    EXPECT_EQ(dps_sync(*store), -1);
}

TEST(sigkill, leaves_a_prefix_of_the_sets) {
    struct progress {
        std::atomic<uint32_t> begun, promised;
    };
    void* const page = mmap(nullptr, sizeof(progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    temp_dir dir;
    contents model;

    for (uint32_t round = 0; round < 10 && !HasFailure(); ++round) {
        progress& shared = *new (page) progress{};
        random_changes random(round, 30, 60);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            test_store store(dir.path(), tiny_limits);
            for (uint32_t count = 1; count < 1'000'000; ++count) {
                const change next = random.next();
                shared.begun = count;
                if (store.set(next.key, next.value, next.flag) != 0) break;
                if (next.flag != dps_asyn && !next.value.empty()) shared.promised = count;
                if (count % 30 == 0) dps_defrag(*store, 1);
            }
            _exit(1);
        }
        EXPECT_TRUE(wait_until([&] { return shared.begun > 50 + 10 * round; }));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        const remains left(dir.path());
        const contents found = test_store(left.path(), tiny_limits).all();
        uint32_t count = 0;
        for (; count < shared.promised || (count < shared.begun && model != found); ++count) {
            random.next().apply_to(model);
        }
        EXPECT_EQ(found, model) << "round " << round;
    }
    munmap(page, sizeof(progress));
}

}  // namespace
}  // namespace jme::test

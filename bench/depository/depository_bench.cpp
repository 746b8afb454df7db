// Sets, cached gets and a walk over all records of random keys, beside LevelDB. Neither store waits for the disk.
#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "bench/support/measure.h"
#include "jcore/depository/depository.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

constexpr size_t key_count = 200'000;
constexpr size_t large_key_count = 1'000'000;
constexpr uint32_t large_cache_size = 512 << 20;
constexpr uint32_t cache_size = 64 << 20;
constexpr uint32_t small_cache_size = 16 << 20;
const std::string value(100, 'v');

using key_list = std::vector<std::string>;

struct timings {
    double set = 1e9;
    double get = 1e9;
    double walk = 1e9;
};

void require(bool condition) {
    if (!condition) throw std::runtime_error("an operation failed");
}

key_list random_keys(size_t count) {
    std::mt19937 random(1);
    key_list keys(count, std::string(16, 0));
    for (std::string& key : keys) std::ranges::generate(key, [&] { return static_cast<char>(random()); });
    return keys;
}

double resident_megabytes() {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages >> pages;
    return static_cast<double>(pages) * 4096 / (1 << 20);
}

/// The best of three new stores, in microseconds for each key. The keys are read in another order than they were set.
template <class Store, class... Arguments>
timings measure(const std::string& path, const key_list& keys, Arguments... arguments) {
    constexpr double scale = 1e6 / key_count;
    key_list shuffled = keys;
    std::ranges::shuffle(shuffled, std::mt19937(2));
    timings best;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(path);
        Store store(path, arguments...);
        best.set = std::min(best.set, scale * bench::best_cpu_seconds([&] { store.set_all(keys); }, 1));
        best.get = std::min(best.get, scale * bench::best_cpu_seconds([&] { store.get_all(shuffled); }, 2));
        best.walk = std::min(best.walk, scale * bench::best_cpu_seconds([&] { store.walk_all(); }, 2));
    }
    std::filesystem::remove_all(path);
    return best;
}

struct ours {
    ours(const std::string& path, uint32_t set_flag, uint32_t size, size_t keys = key_count)
        : store(dps_create("binary", path, static_cast<uint32_t>(keys), size)), flag(set_flag), count(keys) {
        require(store != nullptr);
    }
    void set_all(const key_list& keys) const {
        for (const std::string& key : keys) require(dps_set(*store, flag, bytes_of(key), bytes_of(value)) == 0);
        require(dps_sync(*store) == 0);
    }
    void get_all(const key_list& keys) const {
        dps_value found;
        for (const std::string& key : keys) {
            require(dps_get(*store, 0, bytes_of(key), found) == 0 && text_of(found.data) == value);
        }
    }
    /// Through a new fetch task, with the values.
    void walk_all() const {
        const int task = dps_fetch_open(*store);
        byte_span key;
        dps_value found;
        size_t delivered = 0;
        int result = 0;
        for (; (result = dps_fetch(*store, task, 0, key, found)) == 0; ++delivered)
            require(found.data.size() == value.size());
        require(result == dps_fetch_end && delivered == count && dps_fetch_close(*store, task) == 0);
    }

    std::unique_ptr<depository> store;
    uint32_t flag;
    size_t count;
};

struct theirs {
    explicit theirs(const std::string& path, size_t keys = key_count) : count(keys) {
        leveldb::Options options;
        options.create_if_missing = true;
        options.block_cache = cache.get();
        leveldb::DB* opened = nullptr;
        require(leveldb::DB::Open(options, path, &opened).ok());
        store.reset(opened);
    }
    void set_all(const key_list& keys) const {
        for (const std::string& key : keys) require(store->Put({}, key, value).ok());
    }
    void get_all(const key_list& keys) const {
        std::string found;
        for (const std::string& key : keys) require(store->Get({}, key, &found).ok() && found == value);
    }
    void walk_all() const {
        const std::unique_ptr<leveldb::Iterator> each(store->NewIterator({}));
        size_t visited = 0;
        for (each->SeekToFirst(); each->Valid(); each->Next(), ++visited) require(each->value().size() == value.size());
        require(each->status().ok() && visited == count);
    }

    std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(cache_size)};
    std::unique_ptr<leveldb::DB> store;
    size_t count;
};

/// A walk over a million records, in a pool that holds all their values and in one that holds a part of them. The
/// stores are made once and walked in turns, ours first; each figure is the median of its rounds.
void report_large_walks(const std::string& path) {
    const key_list keys = random_keys(large_key_count);
    const double scale = 1e6 / large_key_count;
    auto peer = std::make_unique<theirs>(path + "-theirs", large_key_count);
    peer->set_all(keys);
    for (const uint32_t size : {large_cache_size, cache_size}) {
        std::filesystem::remove_all(path);
        const ours store(path, dps_asyn, size, large_key_count);
        store.set_all(keys);
        std::vector<double> our_rounds, their_rounds;
        for (int round = 0; round < 5; ++round) {
            our_rounds.push_back(scale * bench::cpu_seconds([&] { store.walk_all(); }));
            their_rounds.push_back(scale * bench::cpu_seconds([&] { peer->walk_all(); }));
        }
        bench::report({format("depository: a walk over 1,000,000 records with a %u MB pool, for each", size >> 20),
                       "us", bench::median(our_rounds), "LevelDB", bench::median(their_rounds), "<= 2"});
    }
    std::filesystem::remove_all(path);
    peer.reset();
    std::filesystem::remove_all(path + "-theirs");
}

/// A walk over the records of a store whose keys were each set `times` times: what it costs should follow the records
/// that live, not all that the store has held. Both stores are made once and walked in turns; the figures are medians.
void report_rewritten_walk(const std::string& path, const key_list& keys, int times) {
    const double scale = 1e6 / key_count;
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + "-theirs");
    const ours store(path, 0, cache_size);
    const theirs peer(path + "-theirs");
    for (int round = 0; round < times; ++round) {
        store.set_all(keys);
        peer.set_all(keys);
    }
    std::vector<double> our_rounds, their_rounds;
    for (int round = 0; round < 5; ++round) {
        our_rounds.push_back(scale * bench::cpu_seconds([&] { store.walk_all(); }));
        their_rounds.push_back(scale * bench::cpu_seconds([&] { peer.walk_all(); }));
    }
    bench::report({format("depository: a walk over 200,000 records each set %d times, for each", times), "us",
                   bench::median(our_rounds), "LevelDB", bench::median(their_rounds), "<= 2"});
}

/// With more data than the pool can hold.
void report_memory(const std::string& path, const key_list& keys) {
    const double before = resident_megabytes();
    const ours small(path, 0, small_cache_size);
    small.set_all(keys);
    small.get_all(keys);
    bench::report({"depository: memory for 25 MB of records", "MB", resident_megabytes() - before,
                   "its pool and two 1 MB buffers", (small_cache_size >> 20) + 2, "<= 1.1"});
}

}  // namespace
}  // namespace jme

/// With "--large-walks", only the walks over a million records, for a profile of them; with "--rewritten-walks", only
/// the walks over stores whose keys were set again and again.
int main(int argc, char** argv) {
    using namespace jme;
    const std::string path =
        std::filesystem::temp_directory_path() / ("jme-bench-dps-" + std::to_string(os::process_id()));
    if (argc > 1 && std::string_view(argv[1]) == "--large-walks") {
        report_large_walks(path);
        return 0;
    }
    const key_list keys = random_keys(key_count);
    if (argc > 1 && std::string_view(argv[1]) == "--rewritten-walks") {
        for (const int times : {1, 2, 4, 8, 16}) report_rewritten_walk(path, keys, times);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + "-theirs");
        return 0;
    }
    report_memory(path, keys);

    const timings direct = measure<ours>(path, keys, 0u, cache_size);
    const timings held = measure<ours>(path, keys, dps_asyn, cache_size);
    const timings peer = measure<theirs>(path, keys);
    bench::report({"depository: direct set", "us", direct.set, "LevelDB", peer.set, "<= 1"});
    bench::report({"depository: asynchronous set", "us", held.set, "LevelDB", peer.set, "<= 1"});
    bench::report({"depository: cached get", "us", direct.get, "LevelDB", peer.get, "<= 1"});
    bench::report({"depository: a walk over all records, for each", "us", direct.walk, "LevelDB", peer.walk, "<= 2"});
    report_rewritten_walk(path, keys, 16);
    std::filesystem::remove_all(path + "-theirs");
    report_large_walks(path);
}

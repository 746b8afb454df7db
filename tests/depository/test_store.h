// A depository that speaks in strings, and the random work that the tests give it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jcore/depository/depository.h"
#include "support/support.h"

namespace jme::test {

using contents = std::map<std::string, std::string>;
using key_list = std::vector<std::string>;

/// Many files and many compaction steps from a few kilobytes. Runs start only on request.
inline constexpr dps_limits tiny_limits{.file_size = 400, .hold_size = 150, .defrag_step = 90};

class test_store {
public:
    explicit test_store(std::string path, const dps_limits& limits = {}, std::string key_type = "binary",
                        uint32_t cache_size = 0)
        : path_(std::move(path)), limits_(limits), key_type_(std::move(key_type)), cache_size_(cache_size) {
        open();
    }

    depository& operator*() const { return *store_; }
    void close() { dps_destroy(std::move(store_)); }
    void open() {
        store_ = dps_create(key_type_, path_, 0, cache_size_, limits_);
        if (!store_) throw std::runtime_error("the store does not open");
    }
    void reopen() {
        close();
        open();
    }
    void reopen_without_index() {
        close();
        for (const std::string& name : files(".didx")) std::filesystem::remove(path_ + '/' + name);
        open();
    }

    int set(std::string_view key, std::string_view value, uint32_t flag = 0, dps_set_result* result = nullptr) {
        return dps_set(*store_, flag, bytes_of(key), bytes_of(value), result);
    }

    /// The value, or the result code in words.
    std::string get(std::string_view key) {
        dps_value value;
        const int result = dps_get(*store_, 0, bytes_of(key), value);
        if (result == 0) return std::string(text_of(value.data));
        return result == dps_get_absent ? "absent" : "error " + std::to_string(result);
    }

    uint64_t query(dps_item item) const {
        dps_item_value value;
        EXPECT_EQ(dps_query(*store_, item, value), 0);
        return std::get<uint64_t>(value);
    }

    /// Fetches one key into `seen`, and returns the result code.
    int fetch(int task, contents& seen, key_list* order = nullptr) {
        byte_span key;
        dps_value value;
        const int result = dps_fetch(*store_, task, 0, key, value);
        if (result == 0) seen[std::string(text_of(key))] = text_of(value.data);
        if (result == 0 && order) order->emplace_back(text_of(key));
        return result;
    }

    /// The keys that the task has yet to deliver.
    key_list drain(int task, contents& seen) {
        key_list order;
        int result = 0;
        while (result == 0) result = fetch(task, seen, &order);
        EXPECT_EQ(result, dps_fetch_end);
        return order;
    }
    key_list drain(int task) {
        contents ignored;
        return drain(task, ignored);
    }

    /// All that the store holds, as a new task finds it.
    contents all() {
        contents seen;
        const int task = dps_fetch_open(*store_);
        drain(task, seen);
        dps_fetch_close(*store_, task);
        EXPECT_EQ(seen.size(), query(dps_item::cache_counts));
        return seen;
    }

    void compact() {
        int result = dps_defrag_more;
        while (result == dps_defrag_more) result = dps_defrag(*store_, UINT32_MAX);
        EXPECT_EQ(result, dps_defrag_done);
    }

    /// Without the lock, which every store has.
    key_list files(std::string_view suffix = "") const {
        key_list names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            auto name = entry.path().filename().string();
            if (name.ends_with(suffix) && name != "depository.lock") names.push_back(std::move(name));
        }
        std::ranges::sort(names);
        return names;
    }

private:
    std::string path_;
    dps_limits limits_;
    std::string key_type_;
    uint32_t cache_size_;
    std::unique_ptr<depository> store_;
};

/// A set or, without a value, a deletion.
struct change {
    std::string key;
    std::string value;
    uint32_t flag = 0;

    void apply_to(contents& model) const {
        if (value.empty()) {
            model.erase(key);
        } else {
            model[key] = value;
        }
    }
};

class random_changes {
public:
    random_changes(uint32_t seed, uint32_t keys, uint32_t longest) : random_(seed), keys_(keys), longest_(longest) {}

    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

    std::string key() {
        const uint32_t number = below(keys_);
        return "k" + std::to_string(number) + (number % 16 == 7 ? std::string(70, '-') : "");
    }

    /// Half of the values have one length, so that records often come to lie where others lay before.
    change next() {
        change made{key(), "", below(2) * dps_asyn};
        if (below(4) == 0) return made;
        made.value = std::to_string(++serial_);
        made.value.resize(std::max<size_t>(made.value.size(), below(2) ? 8 : below(longest_)), '.');
        return made;
    }

private:
    std::mt19937 random_;
    uint32_t keys_;
    uint32_t longest_;
    uint32_t serial_ = 0;
};

/// Whether a task that has reached the end has delivered every key with its latest value.
inline bool covers(const contents& seen, const contents& model) {
    return std::ranges::includes(seen, model);
}

}  // namespace jme::test

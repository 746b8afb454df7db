// An intrusive chained hash table, for records that carry their own key and link and whose key may change in place.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace jme {

uint32_t hash_ex_len_str_value(std::string_view text);
uint32_t hash_ex_len_str_nocase_value(std::string_view text);

/// How keys are hashed and compared unless a table says otherwise: 32-bit numbers, pairs of them, texts, and addresses.
struct hash_ex_keys {
    static uint32_t value(uint32_t key) { return key; }
    static uint32_t value(std::pair<uint32_t, uint32_t> key) { return key.first + key.second; }
    static uint32_t value(std::string_view key) { return hash_ex_len_str_value(key); }
    static auto value(const auto& address) -> decltype(address.ip ^ address.port) { return address.ip ^ address.port; }
    static bool equal(const auto& a, const auto& b) { return a == b; }
};

struct hash_ex_nocase_keys {
    static uint32_t value(std::string_view key) { return hash_ex_len_str_nocase_value(key); }
    static bool equal(std::string_view a, std::string_view b);
};

/// Who decides on the number of buckets.
enum class hash_ex_sizing {
    automatic,  ///< the table stays close to its content, at the price of a rebuild every few adds
    by_owner,   ///< only `hash_ex_update` changes it
};

/// Links records that it does not own. `Traits` has `key(record)` and `next(record)`, the latter a `Record*&`. Records
/// with equal keys may coexist; the one added last is found first. It has no lock.
template <class Record, class Traits, class Keys = hash_ex_keys>
class hash_ex {
public:
    hash_ex(size_t bucket_counts, hash_ex_sizing sizing)
        : buckets_(bucket_counts ? bucket_counts : 1), sizing_(sizing) {}

    size_t size() const { return size_; }
    size_t bucket_counts() const { return buckets_.size(); }

    friend void hash_ex_add(hash_ex& table, Record& record) {
        table.link(record);
        ++table.size_;
        table.follow_size();
    }

    friend Record* hash_ex_get(const hash_ex& table, const auto& key) {
        Record* record = table.buckets_[table.bucket_of(key)];
        while (record && !Keys::equal(Traits::key(*record), key)) record = Traits::next(*record);
        return record;
    }

    /// Unlinks the first record with that key and returns it, or null.
    friend Record* hash_ex_del(hash_ex& table, const auto& key) {
        Record** place = &table.buckets_[table.bucket_of(key)];
        while (*place && !Keys::equal(Traits::key(**place), key)) place = &Traits::next(**place);
        Record* record = *place;
        if (!record) return nullptr;
        *place = std::exchange(Traits::next(*record), nullptr);
        --table.size_;
        table.follow_size();
        return record;
    }

    /// Places every record anew, by the key it has now. -1 for no buckets, or for a table that sizes itself.
    friend int hash_ex_update(hash_ex& table, size_t bucket_counts) {
        if (bucket_counts == 0 || table.sizing_ == hash_ex_sizing::automatic) return -1;
        table.rebuild(bucket_counts);
        return 0;
    }

    /// 0; -2 for more records than were counted, -3 for one in the wrong bucket, -4 for fewer.
    friend int hash_ex_check(const hash_ex& table) {
        size_t seen = 0;
        for (size_t bucket = 0; bucket < table.buckets_.size(); ++bucket) {
            for (Record* record = table.buckets_[bucket]; record; record = Traits::next(*record)) {
                if (++seen > table.size_) return -2;
                if (table.bucket_of(Traits::key(*record)) != bucket) return -3;
            }
        }
        return seen == table.size_ ? 0 : -4;
    }

    /// Visits every record, bucket by bucket. `visit` must not change the table.
    void for_each(std::invocable<Record&> auto&& visit) const {
        for (Record* first : buckets_) walk(first, visit);
    }

private:
    static void walk(Record* record, auto&& visit) {
        while (record) visit(*std::exchange(record, Traits::next(*record)));
    }

    size_t bucket_of(const auto& key) const { return Keys::value(key) % buckets_.size(); }

    void link(Record& record) {
        Traits::next(record) = std::exchange(buckets_[bucket_of(Traits::key(record))], &record);
    }

    void rebuild(size_t bucket_counts) {
        for (Record* first : std::exchange(buckets_, std::vector<Record*>(bucket_counts))) {
            walk(first, [this](Record& record) { link(record); });
        }
    }

    void follow_size() {
        if (sizing_ != hash_ex_sizing::automatic) return;
        const size_t target = 3 * size_ / 8 * 4 + 13;
        if (target > buckets_.size() || target < buckets_.size() / 2) rebuild(target);
    }

    std::vector<Record*> buckets_;
    hash_ex_sizing sizing_;
    size_t size_ = 0;
};

}  // namespace jme

// A hash map that owns its items and finds them by one of their own members.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jcore/container/hash_ex.h"

namespace jme {

/// For items whose key changes while they are in the map, or that go away during a walk; `std::unordered_map` serves
/// the rest. An item never moves, and the place of a deleted one is reused. It has no lock.
///
///     hash_map<tunnel, &tunnel::id> tunnels;
template <class Item, auto Key, class Keys = hash_ex_keys>
class hash_map {
public:
    size_t size() const { return table_.size(); }
    bool empty() const { return size() == 0; }

    /// Makes an item from `arguments` and adds it, also when its key is there already.
    template <class... Arguments>
    friend Item& hash_map_add(hash_map& map, Arguments&&... arguments) {
        if (!map.free_) map.grow();
        slot& place = *map.free_;
        place.item.emplace(std::forward<Arguments>(arguments)...);
        map.free_ = place.next;
        place.serial = ++map.added_;
        hash_ex_add(map.table_, place);
        return *place.item;
    }

    friend Item* hash_map_get(const hash_map& map, const auto& key) {
        slot* place = hash_ex_get(map.table_, key);
        return place ? &*place->item : nullptr;
    }

    /// Destroys the first item with that key. False when there is none.
    friend bool hash_map_del(hash_map& map, const auto& key) {
        slot* place = hash_ex_del(map.table_, key);
        if (!place) return false;
        place->serial = 0;
        place->item.reset();
        place->next = std::exchange(map.free_, place);
        return true;
    }

    /// Must follow a change of keys.
    friend void hash_map_rehash(hash_map& map) { hash_ex_update(map.table_, map.table_.bucket_counts()); }

    /// Visits the items that are there now. `visit` may add and delete any: it meets neither the new nor the deleted.
    void for_each(std::invocable<Item&> auto&& visit) {
        const uint64_t newest = added_;
        for (size_t block = 0, blocks = blocks_.size(); block < blocks; ++block) {
            for (slot& place : std::span(blocks_[block])) {
                if (place.serial != 0 && place.serial <= newest) visit(*place.item);
            }
        }
    }

private:
    struct slot {
        std::optional<Item> item;
        slot* next = nullptr;  ///< in its bucket, or among the free slots
        uint64_t serial = 0;   ///< 0 while free
    };

    struct slot_traits {
        static const auto& key(const slot& place) { return *place.item.*Key; }
        static slot*& next(slot& place) { return place.next; }
    };

    static constexpr size_t max_block_size = 100 << 20;

    /// Doubles the pool, and keeps one bucket for each slot.
    void grow() {
        const size_t count = std::clamp<size_t>(capacity_, 2, max_block_size / sizeof(slot));
        hash_ex_update(table_, capacity_ + count);
        for (slot& place : blocks_.emplace_back(count)) place.next = std::exchange(free_, &place);
        capacity_ += count;
    }

    hash_ex<slot, slot_traits, Keys> table_{2, hash_ex_sizing::by_owner};
    std::vector<std::vector<slot>> blocks_;
    slot* free_ = nullptr;
    size_t capacity_ = 0;
    uint64_t added_ = 0;
};

}  // namespace jme

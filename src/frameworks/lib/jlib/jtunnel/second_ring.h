// Sums over the last five seconds, one slot for each.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace jme::p2p {

template <class Slot>
class second_ring {
public:
    static constexpr uint64_t slot_ms = 1000;
    static constexpr size_t slot_count = 5;
    static constexpr uint64_t span_ms = slot_count * slot_ms;

    explicit second_ring(uint64_t start = 0) : slot_start_(start) {}

    Slot& current() { return slots_[index_]; }
    bool due(uint64_t now) const { return now >= slot_start_ + slot_ms; }

    /// Once the current slot is due: all five, with the seconds that went by unobserved counted as empty.
    const std::array<Slot, slot_count>& settle(uint64_t now) {
        const uint64_t silent = std::min<uint64_t>(seconds_until(now) - 1, slot_count);
        for (size_t i = 1; i <= silent; ++i) slots_[(index_ + i) % slot_count] = {};
        return slots_;
    }

    /// Opens the slot of `now`, once the current one is due.
    void advance(uint64_t now) {
        index_ = static_cast<size_t>((index_ + seconds_until(now)) % slot_count);
        slots_[index_] = {};
        slot_start_ = now;
    }

private:
    uint64_t seconds_until(uint64_t now) const { return (now - slot_start_) / slot_ms; }

    std::array<Slot, slot_count> slots_{};
    size_t index_ = 0;
    uint64_t slot_start_;
};

}  // namespace jme::p2p

// The cyclic numbers of datagrams and fragments.
#pragma once

#include <cstdint>

namespace jme::p2p {

/// The numbers from 0 to `size` - 1. On the wire, `size` itself stands for none.
struct sequence_space {
    uint16_t size;

    constexpr uint16_t none() const { return size; }
    constexpr bool holds(uint16_t number) const { return number < size; }

    constexpr uint16_t after(uint16_t number, uint32_t steps = 1) const {
        return static_cast<uint16_t>((number + steps) % size);
    }
    constexpr uint16_t before(uint16_t number, uint32_t steps = 1) const { return after(number, size - steps); }

    /// The steps forward that lead from one number to the other.
    constexpr uint32_t distance(uint16_t from, uint16_t to) const { return (uint32_t{to} + size - from) % size; }
};

/// Times that travel in a jutp datagram are cut to 28 bits.
inline constexpr uint32_t short_tick_mask = 0x0fffffff;

}  // namespace jme::p2p

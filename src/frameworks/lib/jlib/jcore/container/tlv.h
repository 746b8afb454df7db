// Type-length-value items: one byte of type, four of length, then the value. Numbers are big-endian.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "jcore/container/bytes.h"

namespace jme {

inline constexpr size_t tlv_header_size = 5;

struct tlv_info {
    uint8_t type = 0;
    byte_span value;      ///< inside the parsed bytes
    uint32_t number = 0;  ///< the value, when it has 1, 2 or 4 bytes

    size_t size() const { return tlv_header_size + value.size(); }
};

/// The item at the start of `data`; nothing unless all of it is there.
std::optional<tlv_info> tlv_parse(byte_span data);

template <class Writer>
void tlv_build(Writer& out, uint8_t type, byte_span value) {
    out.u8(type).be32(static_cast<uint32_t>(value.size())).put(value);
}

/// An item whose value is a number of the argument's width.
template <class Writer, std::unsigned_integral Number>
void tlv_build(Writer& out, uint8_t type, Number number) {
    static_assert(sizeof number <= 4);
    out.u8(type).be32(sizeof number).big_endian(number, sizeof number);
}

template <class Writer>
void tlv_build_char(Writer& out, uint8_t type, uint8_t number) {
    tlv_build(out, type, number);
}

}  // namespace jme

// Bounds-checked reading and writing of bit fields, most significant bit first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "jcore/container/bytes.h"

namespace jme {

/// Reads from bytes that it does not own. Bits past the end read as 0, and consuming one makes `ok()` false for good.
class bit_reader {
public:
    bit_reader() = default;
    explicit bit_reader(byte_span data) : data_(data) {}

    bool ok() const { return position_ <= size(); }
    uint64_t position() const { return position_; }
    uint64_t remaining() const { return ok() ? size() - position_ : 0; }

    /// The next 0 to 32 bits, without consuming them.
    uint32_t peek(unsigned count) const {
        return static_cast<uint32_t>(window() << (position_ % 8) >> 32 >> (32 - count));
    }

    uint32_t read(unsigned count) {
        const uint32_t value = peek(count);
        skip(count);
        return value;
    }
    bool flag() { return read(1) != 0; }
    void skip(uint64_t count) { position_ += count; }

    /// Moves on to the next whole byte.
    void align() { position_ = (position_ + 7) / 8 * 8; }

private:
    uint64_t size() const { return uint64_t{8} * data_.size(); }

    /// The eight bytes from the current one on.
    uint64_t window() const {
        static_assert(std::endian::native == std::endian::little);
        const uint64_t first = position_ / 8;
        uint64_t value = 0;
        if (first + sizeof value <= data_.size()) [[likely]] {
            std::memcpy(&value, data_.data() + first, sizeof value);
        } else if (first < data_.size()) {
            value = byte_reader(data_.subspan(first)).little_endian(data_.size() - first);
        }
        return __builtin_bswap64(value);
    }

    byte_span data_;
    uint64_t position_ = 0;
};

/// Appends to a vector, which the caller keeps. The last byte is always filled up with zeros.
class bit_writer {
public:
    explicit bit_writer(byte_vector& out) : out_(out) {}

    /// The low 0 to 32 bits of `value`.
    bit_writer& write(uint32_t value, unsigned count) {
        while (count-- > 0) {
            if (free_bits_ == 0) {
                out_.push_back(0);
                free_bits_ = 8;
            }
            out_.back() |= static_cast<uint8_t>((value >> count & 1) << --free_bits_);
        }
        return *this;
    }
    bit_writer& flag(bool value) { return write(value, 1); }
    void align() { free_bits_ = 0; }

private:
    byte_vector& out_;
    unsigned free_bits_ = 0;
};

}  // namespace jme

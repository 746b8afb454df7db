// Bounds-checked reading and writing of bytes. All outside input goes through these.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace jme {

using byte_span = std::span<const uint8_t>;
using byte_vector = std::vector<uint8_t>;

inline byte_span bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(byte_span data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}
inline byte_vector to_vector(byte_span data) {
    return {data.begin(), data.end()};
}

/// Reads from bytes that it does not own. A read past the end gives zeros, empties the reader and makes `ok()` false
/// for good, so a parser reads a whole record and tests once. Copy the reader to look ahead.
class byte_reader {
public:
    byte_reader() = default;
    explicit byte_reader(byte_span data) : data_(data) {}

    bool ok() const { return ok_; }
    bool empty() const { return remaining() == 0; }
    size_t position() const { return position_; }
    size_t remaining() const { return data_.size() - position_; }
    byte_span rest() const { return data_.subspan(position_); }

    /// The next `size` bytes, or none at all.
    byte_span take(uint64_t size) {
        if (size > remaining()) {
            fail();
            return {};
        }
        const byte_span taken = data_.subspan(position_, static_cast<size_t>(size));
        position_ += taken.size();
        return taken;
    }
    std::string_view take_text(uint64_t size) { return text_of(take(size)); }
    void skip(uint64_t size) { take(size); }

    /// For a parser that meets a value it cannot accept.
    void fail() {
        ok_ = false;
        position_ = data_.size();
    }

    /// An unsigned number of up to eight bytes.
    uint64_t big_endian(size_t size) {
        uint64_t value = 0;
        for (const uint8_t byte : take(size)) value = value << 8 | byte;
        return value;
    }
    uint64_t little_endian(size_t size) {
        const byte_span field = take(size);
        uint64_t value = 0;
        for (size_t i = field.size(); i-- > 0;) value = value << 8 | field[i];
        return value;
    }

    uint8_t u8() { return static_cast<uint8_t>(big_endian(1)); }
    uint16_t be16() { return static_cast<uint16_t>(big_endian(2)); }
    uint32_t be24() { return static_cast<uint32_t>(big_endian(3)); }
    uint32_t be32() { return static_cast<uint32_t>(big_endian(4)); }
    uint64_t be64() { return big_endian(8); }
    uint16_t le16() { return static_cast<uint16_t>(little_endian(2)); }
    uint32_t le32() { return static_cast<uint32_t>(little_endian(4)); }
    uint64_t le64() { return little_endian(8); }

private:
    byte_span data_;
    size_t position_ = 0;
    bool ok_ = true;
};

/// The number and text forms that both writers share. `Writer` supplies `put(byte_span)`.
template <class Writer>
class byte_encoder {
public:
    Writer& big_endian(uint64_t value, size_t size) {
        uint8_t field[8];
        for (size_t i = 0; i < size; ++i) field[i] = static_cast<uint8_t>(value >> 8 * (size - 1 - i));
        return self().put(byte_span(field, size));
    }
    Writer& little_endian(uint64_t value, size_t size) {
        uint8_t field[8];
        for (size_t i = 0; i < size; ++i) field[i] = static_cast<uint8_t>(value >> 8 * i);
        return self().put(byte_span(field, size));
    }

    Writer& u8(uint8_t value) { return big_endian(value, 1); }
    Writer& be16(uint16_t value) { return big_endian(value, 2); }
    Writer& be24(uint32_t value) { return big_endian(value, 3); }
    Writer& be32(uint32_t value) { return big_endian(value, 4); }
    Writer& be64(uint64_t value) { return big_endian(value, 8); }
    Writer& le16(uint16_t value) { return little_endian(value, 2); }
    Writer& le32(uint32_t value) { return little_endian(value, 4); }
    Writer& le64(uint64_t value) { return little_endian(value, 8); }
    Writer& text(std::string_view value) { return self().put(bytes_of(value)); }

private:
    friend Writer;
    byte_encoder() = default;
    Writer& self() { return static_cast<Writer&>(*this); }
};

/// Appends to a vector, which the caller keeps and may reuse.
class byte_writer : public byte_encoder<byte_writer> {
public:
    explicit byte_writer(byte_vector& out) : out_(out) {}

    size_t size() const { return out_.size(); }

    byte_writer& put(byte_span data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    byte_writer& zeros(size_t count) {
        out_.resize(out_.size() + count);
        return *this;
    }

private:
    byte_vector& out_;
};

/// Writes into a buffer of fixed size. What does not fit is dropped, with everything after it, and `ok()` turns false.
class span_writer : public byte_encoder<span_writer> {
public:
    explicit span_writer(std::span<uint8_t> buffer) : buffer_(buffer) {}

    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    size_t remaining() const { return buffer_.size() - size_; }
    std::span<uint8_t> written() const { return buffer_.first(size_); }

    span_writer& put(byte_span data) {
        if (const auto room = reserve(data.size()); ok_) std::ranges::copy(data, room.begin());
        return *this;
    }
    span_writer& zeros(size_t count) {
        std::ranges::fill(reserve(count), uint8_t{0});
        return *this;
    }

    /// The next `count` bytes for the caller to fill, or none at all.
    std::span<uint8_t> reserve(size_t count) {
        ok_ = ok_ && count <= remaining();
        if (!ok_) return {};
        size_ += count;
        return buffer_.subspan(size_ - count, count);
    }

private:
    std::span<uint8_t> buffer_;
    size_t size_ = 0;
    bool ok_ = true;
};

}  // namespace jme

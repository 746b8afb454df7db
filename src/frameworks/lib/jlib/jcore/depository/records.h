// The records of the data log and of the index log, byte by byte. Numbers are little-endian.
#pragma once

#include <compare>
#include <cstdint>

#include "jcore/container/bytes.h"

namespace jme::dps {

inline constexpr uint32_t unit = 4;  ///< records, and blocks of the pool, begin and end on a multiple of this
inline constexpr uint32_t fid_max = 0x3fff;
inline constexpr uint32_t max_file_size = 0x1000'0000;
inline constexpr uint32_t max_data_record = 0x400'0000;
inline constexpr uint32_t max_index_record = 0x10'0000;

constexpr uint64_t padded(uint64_t size) {
    return (size + unit - 1) / unit * unit;
}

/// A file number and a byte offset. Positions compare in the order of the log.
struct log_position {
    uint32_t fid = 0;
    uint32_t fpos = 0;

    friend auto operator<=>(const log_position&, const log_position&) = default;
};

/// Where a key's data record begins, and the length of the value in it. Length 0 is a deletion.
struct data_place {
    log_position at;
    uint32_t dlen = 0;

    friend bool operator==(const data_place&, const data_place&) = default;
};

/// Three numbers in one word, as index records and cache entries begin. A number too large for its field leaves all
/// ones there and follows in an escape word.
struct packed_fields {
    static constexpr uint32_t klen_escape = 0x3f;
    static constexpr uint32_t fid_escape = 0xfff;
    static constexpr uint32_t dlen_escape = 0x3fff;
    static constexpr int fid_shift = 6;
    static constexpr int dlen_shift = 18;

    uint32_t klen = 0;
    uint32_t fid = 0;
    uint32_t dlen = 0;

    /// The fields as they stand in `word`. They have the same `escapes` as the numbers they stand for.
    static constexpr packed_fields of(uint32_t word) {
        return {word & klen_escape, word >> fid_shift & fid_escape, word >> dlen_shift};
    }
    template <class NextWord>
    static packed_fields unpack(uint32_t word, NextWord next_escape) {
        packed_fields fields = of(word);
        if (fields.klen == klen_escape) fields.klen = next_escape();
        if (fields.fid == fid_escape) fields.fid = next_escape();
        if (fields.dlen == dlen_escape) fields.dlen = next_escape();
        return fields;
    }

    constexpr uint32_t word() const {
        return std::min(klen, klen_escape) | std::min(fid, fid_escape) << fid_shift |
               std::min(dlen, dlen_escape) << dlen_shift;
    }
    constexpr uint32_t escapes() const { return (klen >= klen_escape) + (fid >= fid_escape) + (dlen >= dlen_escape); }
    template <class PutWord>
    void put_escapes(PutWord put) const {
        if (klen >= klen_escape) put(klen);
        if (fid >= fid_escape) put(fid);
        if (dlen >= dlen_escape) put(dlen);
    }
};

inline packed_fields fields_of(byte_span key, const data_place& place) {
    return {static_cast<uint32_t>(key.size()), place.at.fid, place.dlen};
}

/// "dpsd", the two lengths, the key and the value.
struct data_record {
    static constexpr uint32_t magic = 0x6473'7064;
    static constexpr uint32_t head_size = 12;

    byte_span key;
    byte_span data;  ///< empty for a deletion

    static constexpr uint64_t size_for(uint64_t klen, uint64_t dlen) { return padded(head_size + klen + dlen); }

    /// The size that a head declares, or 0 when it is no head.
    static uint32_t declared_size(byte_span head) {
        byte_reader in(head);
        const bool marked = in.le32() == magic;
        const uint32_t klen = in.le32();
        const uint64_t size = size_for(klen, in.le32());
        return marked && klen != 0 && size <= max_data_record ? static_cast<uint32_t>(size) : 0;
    }

    static data_record parse(byte_span whole) {
        byte_reader in(whole);
        in.skip(sizeof magic);
        const uint32_t klen = in.le32();
        const uint32_t dlen = in.le32();
        return {.key = in.take(klen), .data = in.take(dlen)};
    }

    uint32_t dlen() const { return static_cast<uint32_t>(data.size()); }
    uint32_t size() const { return static_cast<uint32_t>(size_for(key.size(), data.size())); }

    /// Into `size()` zero bytes.
    void write(std::span<uint8_t> out) const {
        span_writer(out).le32(magic).le32(static_cast<uint32_t>(key.size())).le32(dlen()).put(key).put(data);
    }
};

/// The packed fields, the data record's offset, the escape words and the key.
struct index_record {
    static constexpr uint32_t head_size = 8;
    static constexpr uint32_t longest_head = head_size + 3 * unit;
    static constexpr uint32_t max_klen = max_index_record - longest_head;  ///< wherever its data may move to

    byte_span key;
    data_place place;

    /// The size that a head declares. Of a head that is cut short: more than there is.
    static uint64_t declared_size(byte_span head) {
        byte_reader in(head);
        const uint32_t word = in.le32();
        in.skip(unit);
        const uint32_t klen = packed_fields::unpack(word, [&] { return in.le32(); }).klen;
        return in.ok() ? in.position() + padded(klen) : longest_head;
    }

    static index_record parse(byte_span whole) {
        byte_reader in(whole);
        const uint32_t word = in.le32();
        const uint32_t fpos = in.le32();
        const auto fields = packed_fields::unpack(word, [&] { return in.le32(); });
        return {in.take(fields.klen), {{fields.fid, fpos}, fields.dlen}};
    }

    uint64_t data_size() const { return data_record::size_for(key.size(), place.dlen); }

    /// Whether a data record like the one it names could exist.
    bool plausible() const {
        return !key.empty() && place.at.fpos % unit == 0 && data_size() <= max_data_record &&
               place.at.fpos + data_size() <= max_file_size;
    }

    /// Just behind the data record that a plausible record names.
    log_position data_end() const { return {place.at.fid, place.at.fpos + static_cast<uint32_t>(data_size())}; }

    uint32_t size() const {
        return head_size + unit * fields_of(key, place).escapes() + static_cast<uint32_t>(padded(key.size()));
    }

    /// Into `size()` zero bytes.
    void write(std::span<uint8_t> out) const {
        const packed_fields fields = fields_of(key, place);
        span_writer writer(out);
        writer.le32(fields.word()).le32(place.at.fpos);
        fields.put_escapes([&](uint32_t word) { writer.le32(word); });
        writer.put(key);
    }
};

}  // namespace jme::dps

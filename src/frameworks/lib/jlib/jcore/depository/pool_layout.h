// What lies in the cache pool's one block: the header, the hash buckets, and a data area of entries and free space.
// Places in it are named by their byte offset, so that they can move, and 0 is "none".
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "jcore/depository/records.h"

namespace jme::dps {

inline constexpr uint32_t size_classes = 65'552;

#pragma pack(push, 4)
struct pool_header {
    static constexpr std::array<char, 4> valid_magic = {'c', 'a', 'c', 'h'};

    std::array<char, 4> magic;
    uint32_t cache_pool_size;
    uint32_t pool_size_4;  ///< "_4" counts units
    uint32_t data_start;

    uint32_t free_size_4;
    uint32_t free_total_counts;
    uint64_t free_his_counts;
    std::array<uint32_t, size_classes> free_list;
    std::array<uint32_t, 2049> bitmap1;  ///< a bit for each list that is not empty
    std::array<uint32_t, 65> bitmap2;    ///< a bit for each word of `bitmap1` that is not 0
    std::array<uint32_t, 3> bitmap3;

    uint32_t cache_counts;
    uint64_t cache_his_counts;
    uint64_t cache_his_size;  ///< in units
    uint32_t link_head;       ///< the least recently used entry of the data-cached list
    uint32_t cache_link_counts;
    uint64_t link_his_counts;
    uint32_t key_total_size;
    uint64_t data_valid_size;
    uint32_t data_cached_size;
    uint32_t defrag_counts;
    std::array<uint32_t, 4 * 256> hash_levels;  ///< for each byte of the string hash: the keys that have each value
    uint32_t hash_bucket_counts;
};
#pragma pack(pop)
static_assert(sizeof(pool_header) == 274'864);

inline constexpr uint32_t min_buckets = 1023;
inline constexpr uint32_t max_buckets = 153'379'583;

constexpr uint64_t min_pool_size(uint32_t buckets) {
    return uint64_t{16} * buckets + 340'404;
}

/// A view of one key's entry: packed fields, data offset with flags, [chain word], [two link words], escape words, key,
/// [copy of the value]. It is valid until the pool next changes.
class cache_entry {
public:
    /// Shorter copies would cost less than the links through which they could be dropped.
    static constexpr uint32_t min_linked_size = 16;

    explicit cache_entry(uint32_t* words) : words_(words) {}

    static uint32_t flags_for(uint32_t dlen, bool with_data, uint32_t successor) {
        const bool linked = with_data && dlen >= min_linked_size;
        return (successor != 0 ? chain_flag : 0) | (linked ? link_flag : 0) | (with_data ? data_flag : 0);
    }
    static uint64_t size_for(const packed_fields& fields, uint32_t flags) {
        return unit * (fixed_words(flags) + fields.escapes()) + padded(fields.klen) +
               (flags & data_flag ? padded(fields.dlen) : 0);
    }

    /// Writes all but the words for chain and links, and the copy.
    void build(byte_span key, const data_place& place, uint32_t flags) const {
        const packed_fields fields = fields_of(key, place);
        words_[0] = fields.word();
        words_[1] = place.at.fpos << fpos_shift | flags;
        uint32_t* next = words_ + fixed_words(flags);
        fields.put_escapes([&](uint32_t word) { *next++ = word; });
        next[(key.size() - 1) / unit] = 0;
        std::memcpy(next, key.data(), key.size());
    }

    /// Shrinks in place to what cannot be read again from the files.
    void shed_copy() const {
        const uint32_t kept_flags = successor() != 0 ? chain_flag : 0;
        const size_t kept_size = unit * escapes() + static_cast<size_t>(padded(fields().klen));
        std::memmove(words_ + fixed_words(kept_flags), words_ + fixed_words(flags()), kept_size);
        words_[1] = (words_[1] & ~flag_mask) | kept_flags;
    }

    bool has_chain() const { return flags() & chain_flag; }
    bool has_links() const { return flags() & link_flag; }
    bool has_data() const { return flags() & data_flag; }

    uint32_t& chain() const { return words_[2]; }
    uint32_t successor() const { return has_chain() ? chain() : 0; }
    uint32_t& link_prev() const { return words_[2 + has_chain()]; }
    uint32_t& link_next() const { return words_[3 + has_chain()]; }

    data_place place() const {
        const packed_fields numbers = fields();
        return {{numbers.fid, (words_[1] & ~flag_mask) >> fpos_shift}, numbers.dlen};
    }
    byte_span key() const { return {bytes() + head_size(), fields().klen}; }

    /// Empty without a copy.
    std::span<uint8_t> data() const {
        const packed_fields numbers = fields();
        return {bytes() + head_size() + padded(numbers.klen), has_data() ? numbers.dlen : 0};
    }

    uint32_t* words() const { return words_; }
    uint32_t head_size() const { return unit * (fixed_words(flags()) + escapes()); }
    uint64_t declared_size() const { return head_size() + padded(fields().klen) + padded(data_size()); }
    uint32_t size() const { return static_cast<uint32_t>(declared_size()); }

private:
    static constexpr uint32_t chain_flag = 1;
    static constexpr uint32_t link_flag = 2;
    static constexpr uint32_t data_flag = 4;
    static constexpr uint32_t flag_mask = 0xf;
    static constexpr int fpos_shift = 2;  // An offset is a multiple of 4, which frees the other two bits.

    static uint32_t fixed_words(uint32_t flags) {
        return 2 + (flags & chain_flag ? 1 : 0) + (flags & link_flag ? 2 : 0);
    }

    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(words_); }
    uint32_t flags() const { return words_[1] & flag_mask; }
    uint32_t escapes() const { return packed_fields::of(words_[0]).escapes(); }
    uint32_t data_size() const { return has_data() ? fields().dlen : 0; }
    packed_fields fields() const {
        const uint32_t* next = words_ + fixed_words(flags());
        return packed_fields::unpack(words_[0], [&] { return *next++; });
    }

    uint32_t* words_;
};

/// A view of the block.
class pool_memory {
public:
    explicit pool_memory(void* block) : block_(block) {}

    pool_header& header() const { return *static_cast<pool_header*>(block_); }
    uint32_t begin() const { return header().data_start; }
    uint32_t end() const { return header().cache_pool_size; }

    /// Whether `size` bytes at `pos` are whole units of the data area.
    bool holds(uint32_t pos, uint64_t size) const { return pos >= begin() && pos % unit == 0 && pos + size <= end(); }

    uint32_t& word(uint32_t pos) const { return static_cast<uint32_t*>(block_)[pos / unit]; }
    uint32_t& bucket(uint32_t index) const { return word(sizeof(pool_header) + unit * index); }
    cache_entry entry(uint32_t pos) const { return cache_entry(&word(pos)); }
    uint32_t position_of(cache_entry entry) const { return unit * static_cast<uint32_t>(entry.words() - &word(0)); }

    /// Free space is marked by what would be a key length of 0. The rest of the word counts its units; a word that is
    /// all 0 is one unit.
    bool is_free(uint32_t pos) const { return packed_fields::of(word(pos)).klen == 0; }
    uint32_t free_units(uint32_t pos) const { return std::max(word(pos) >> free_shift, 1u); }
    void mark_free(uint32_t pos, uint32_t units) const { word(pos) = units << free_shift; }
    uint32_t& free_prev(uint32_t pos) const { return word(pos + unit); }
    uint32_t& free_next(uint32_t pos) const { return word(pos + 2 * unit); }

private:
    static constexpr int free_shift = packed_fields::fid_shift;

    void* block_;
};

}  // namespace jme::dps

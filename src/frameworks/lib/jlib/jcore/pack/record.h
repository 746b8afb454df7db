// Inside the packet library: the fields of a record in memory, and the area behind it that holds what they address.
// Records are packed, so no field is ever reached through a typed pointer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "jcore/container/bytes.h"
#include "jcore/pack/pack_binary.h"

/// The two arguments of "def[%s:%08x]".
#define JME_PACK_DEF(def) (def).name.c_str(), (def).type_magic

namespace jme::pack {

static_assert(std::endian::native == std::endian::little, "a record is the same bytes in memory and on the wire");

inline constexpr uint32_t address_size = 8;
inline constexpr uint32_t counted_slot_size = 12;
inline constexpr uint32_t block_alignment = 4;

constexpr uint64_t round_up(uint64_t position) {
    return (position + block_alignment - 1) & ~uint64_t{block_alignment - 1};
}

template <class T>
T load(const uint8_t* field) {
    T value;
    std::memcpy(&value, field, sizeof value);
    return value;
}

template <class T>
void store(uint8_t* field, T value) {
    std::memcpy(field, &value, sizeof value);
}

inline const uint8_t* pointer_to(uint64_t address) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

/// What the slot of a string, a variable array or an optional member says. The last has no count field.
struct reference {
    uint32_t count = 0;
    uint64_t address = 0;

    /// Nothing can be read without an address, whatever the count claims.
    uint32_t usable_count() const { return address ? count : 0; }
};

inline reference load_counted(const uint8_t* slot) {
    return {load<uint32_t>(slot), load<uint64_t>(slot + sizeof(uint32_t))};
}

inline void store_counted(uint8_t* slot, reference value) {
    store(slot, value.count);
    store(slot + sizeof(uint32_t), value.address);
}

/// For a member that is not inline.
inline reference load_reference(const pack_def_member& member, const uint8_t* slot) {
    if (member.is_array()) return load_counted(slot);
    const auto address = load<uint64_t>(slot);
    return {address != 0, address};
}

inline void store_reference(const pack_def_member& member, uint8_t* slot, reference value) {
    member.is_array() ? store_counted(slot, value) : store(slot, value.address);
}

/// The bytes that a string takes behind its content.
inline uint32_t terminator_size(const pack_def& string_type) {
    return string_type.type == pack_type::lenstr ? 1 : 0;
}

/// The content of a bytes or lenstr value with an absolute address.
inline std::string_view string_of(const uint8_t* value) {
    const reference content = load_counted(value);
    return text_of({pointer_to(content.address), content.usable_count()});
}

/// The values of one member, one behind the other.
template <class Byte>
struct value_run {
    Byte* first = nullptr;
    uint32_t count = 0;
    uint32_t stride = 0;

    Byte* operator[](size_t index) const { return first + index * stride; }
};

/// The values of a member in a record with absolute addresses.
inline value_run<const uint8_t> values_of(const pack_def_member& member, const uint8_t* record) {
    const uint8_t* slot = record + member.offset;
    if (member.is_inline()) return {slot, member.max_count, member.def->data_size};
    const reference values = load_reference(member, slot);
    return {pointer_to(values.address), values.usable_count(), member.def->data_size};
}

/// Hands out the free end of a caller's buffer in aligned blocks.
class data_area {
public:
    /// What a block's position is a multiple of 4 in. By offset, the same bytes result wherever the buffer lies.
    enum alignment { by_address, by_offset };

    data_area(std::span<uint8_t> buffer, size_t used, alignment aligned = by_address)
        : buffer_(buffer.first(std::min(buffer.size(), pack_max_size))),
          used_(used),
          skew_(aligned == by_address ? pack_address(buffer.data()) % block_alignment : 0) {}

    size_t size() const { return buffer_.size(); }
    size_t used() const { return used_; }

    /// Null, with nothing taken, when there is no room. The gap before the block is zeroed, so old memory never shows.
    uint8_t* reserve(uint64_t block_size) {
        const uint64_t start = round_up(used_ + skew_) - skew_;
        if (start > size() || block_size > size() - start) return nullptr;
        uint8_t* block = buffer_.data() + start;
        std::fill(buffer_.data() + used_, block, uint8_t{0});
        used_ = static_cast<size_t>(start + block_size);
        return block;
    }

    /// A block that holds `content` and then `zeros` NULs.
    uint8_t* save(std::string_view content, uint32_t zeros) {
        uint8_t* block = reserve(uint64_t{content.size()} + zeros);
        if (block) std::fill_n(std::ranges::copy(bytes_of(content), block).out, zeros, uint8_t{0});
        return block;
    }

private:
    std::span<uint8_t> buffer_;
    size_t used_;
    uint64_t skew_;
};

}  // namespace jme::pack

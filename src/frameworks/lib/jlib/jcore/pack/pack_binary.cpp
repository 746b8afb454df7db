#include "jcore/pack/pack_binary.h"

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record_copier.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

/// Where a copy would stand after placing what `value` addresses at `position`.
uint64_t position_after(const pack_def& def, const uint8_t* value, uint64_t position) {
    if (def.is_string()) {
        const size_t length = string_of(value).size();
        return length == 0 ? position : round_up(position) + length + terminator_size(def);
    }
    for (const pack_def_member& member : def.members) {
        const auto values = values_of(member, value);
        if (!member.is_inline()) position = round_up(position) + uint64_t{values.count} * values.stride;
        if (position > pack_max_size) break;
        if (!member.def->has_addresses) continue;
        for (uint32_t i = 0; i < values.count; ++i) position = position_after(*member.def, values[i], position);
    }
    return position;
}

/// Checks and rebases a received record. Its blocks must follow one another in the order of the walk: if they could
/// overlap, rebasing one field could overwrite another that has already been checked.
class record_decoder {
public:
    record_decoder(std::span<uint8_t> room, size_t record_size, bool wide, uint64_t base)
        : room_(room), claimed_(record_size), base_(base) {
        const bool needs_64_bits = base > UINT32_MAX || base + room.size() > UINT32_MAX;
        address_mask_ = wide || needs_64_bits ? UINT64_MAX : UINT32_MAX;
    }

    bool decode(const pack_def& def, uint8_t* value) {
        if (def.is_string()) return decode_string(def, value);
        return std::ranges::all_of(def.members, [&](const auto& member) { return decode_member(def, member, value); });
    }

private:
    /// The block that an address field names, or null when it is not in the unclaimed rest of the room.
    uint8_t* claim(uint64_t address, uint64_t size) {
        const uint64_t offset = address - base_;
        if (address == 0 || offset < claimed_ || offset > room_.size() || size > room_.size() - offset) return nullptr;
        claimed_ = offset + size;
        return room_.data() + offset;
    }

    bool decode_string(const pack_def& def, uint8_t* value) {
        reference content = load_counted(value);
        content.address &= address_mask_;
        if (content.usable_count() == 0) {
            store_counted(value, {});
            return true;
        }
        const uint8_t* block = claim(content.address, uint64_t{content.count} + terminator_size(def));
        if (!block || (terminator_size(def) > 0 && block[content.count] != 0)) return false;
        store_counted(value, {content.count, pack_address(block)});
        return true;
    }

    bool decode_member(const pack_def& def, const pack_def_member& member, uint8_t* record) {
        uint8_t* slot = record + member.offset;
        value_run<uint8_t> values{slot, member.max_count, member.def->data_size};
        if (!member.is_inline()) {
            const reference field = load_reference(member, slot);
            const uint64_t address = field.address & address_mask_;
            values.count = member.is_array() || address != 0 ? field.count : 0;
            values.first = values.count > 0 ? claim(address, uint64_t{values.count} * values.stride) : nullptr;
            if (values.count > 0 && !values.first) {
                JME_ERR("decode pack[%s.%s] buffer overflow.", def.name.c_str(), member.name.c_str());
                return false;
            }
            store_reference(member, slot, {values.count, pack_address(values.first)});
        }
        if (!member.def->has_addresses) return true;
        for (uint32_t i = 0; i < values.count; ++i) {
            if (decode(*member.def, values[i])) continue;
            if (member.def->is_struct()) {
                JME_ERR("decode sub pack[%s.%s][%u] failed.", def.name.c_str(), member.name.c_str(), i);
            } else {
                JME_ERR("decode pack[%s.%s][%u] buffer overflow.", def.name.c_str(), member.name.c_str(), i);
            }
            return false;
        }
        return true;
    }

    std::span<uint8_t> room_;
    uint64_t claimed_;
    uint64_t base_;
    uint64_t address_mask_;
};

}  // namespace

int pack_calc_size(const pack_def& def, const void* data) {
    if (data) {
        const uint64_t size = position_after(def, static_cast<const uint8_t*>(data), def.data_size);
        if (size <= pack_max_size) return static_cast<int>(size);
    }
    JME_ERR("calculate packet size with invalid param.");
    return -1;
}

int pack_copy(const pack_def& def, std::span<uint8_t> dst, uint64_t dst_base, size_t record_size, const void* src,
              uint64_t src_base) {
    if (record_size == 0) record_size = def.data_size;
    if (!src || dst.empty() || record_size < def.data_size || record_size > dst.size()) {
        JME_ERR("copy packet with invalid param.");
        return -1;
    }
    data_area area(dst, record_size);
    record_copier copier(area, pack_address(src) - src_base, dst_base - pack_address(dst.data()));
    return copier.copy(def, src, dst.data()) ? static_cast<int>(area.used() - record_size) : -1;
}

std::unique_ptr<uint8_t[]> pack_dup_create(const pack_def& def, const void* data) {
    if (!data) {
        JME_ERR("pack_dup_create(def[%s:%08x]) failed with invalid param.", JME_PACK_DEF(def));
        return nullptr;
    }
    const int size = pack_calc_size(def, data);
    if (size >= 0) {
        auto copy = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
        data_area area({copy.get(), static_cast<size_t>(size)}, def.data_size);
        if (record_copier(area).copy(def, data, copy.get())) return copy;
    }
    JME_ERR("pack_dup_create(def[%s:%08x]) failed when %s().", JME_PACK_DEF(def),
            size < 0 ? "pack_calc_size" : "pack_copy");
    return nullptr;
}

int pack_encode(const pack_def&, const void* data) {
    if (data) return 0;
    JME_ERR("encode packet with invalid param.");
    return -1;
}

int pack_decode(const pack_def& def, std::span<uint8_t> data, uint32_t flag, bool wide, uint64_t base) {
    if (!data.data() || flag != 0 || data.size() < def.data_size) {
        JME_ERR("decode pack with invalid param.");
        return -1;
    }
    if (record_decoder(data, def.data_size, wide, base).decode(def, data.data())) return 0;
    if (def.is_string()) JME_ERR("have length, but data overflow.");
    return -1;
}

}  // namespace jme

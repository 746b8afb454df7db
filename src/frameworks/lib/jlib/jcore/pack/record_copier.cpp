#include "jcore/pack/record_copier.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme::pack {

bool record_copier::copy(const pack_def& def, const void* source, uint8_t* target) {
    std::memmove(target, source, def.data_size);
    if (adopt(def, target)) return true;
    if (def.is_string()) JME_ERR("dst buffer overflow when copy lenstr.");
    return false;
}

bool record_copier::adopt(const pack_def& def, uint8_t* value) {
    if (def.is_string()) return adopt_string(def, value);
    return std::ranges::all_of(def.members,
                               [&](const auto& member) { return adopt_member(member, value + member.offset); });
}

bool record_copier::adopt_member(const pack_def_member& member, uint8_t* slot) {
    const pack_def& type = *member.def;
    value_run<uint8_t> values{slot, member.max_count, type.data_size};
    if (!member.is_inline()) {
        // Even a member without values rounds the position, and an empty array gets that position as its address.
        const reference source = load_reference(member, slot);
        values.count = source.usable_count();
        const uint64_t size = uint64_t{values.count} * type.data_size;
        values.first = area_.reserve(size);
        if (!values.first) {
            JME_ERR("dst buffer overflow when copy struct.");
            return false;
        }
        if (size > 0) std::memcpy(values.first, pointer_to(source.address + source_shift_), static_cast<size_t>(size));
        if (values.count > 0 || member.is_array()) {
            store_reference(member, slot, {values.count, pack_address(values.first) + target_shift_});
        }
    }
    if (!type.has_addresses) return true;
    for (uint32_t i = 0; i < values.count; ++i) {
        if (!adopt(type, values[i])) {
            JME_ERR("buf overflow at %s child member.", type.is_struct() ? "struct" : "lenstr");
            return false;
        }
    }
    return true;
}

bool record_copier::adopt_string(const pack_def& def, uint8_t* value) {
    const reference source = load_counted(value);
    if (source.usable_count() == 0) {
        store_counted(value, {});
        return true;
    }
    const byte_span content(pointer_to(source.address + source_shift_), source.count);
    const uint8_t* block = area_.save(text_of(content), terminator_size(def));
    if (block) store_counted(value, {source.count, pack_address(block) + target_shift_});
    return block != nullptr;
}

}  // namespace jme::pack

#include "jcore/pack/record_filler.h"

#include "jcore/log/printf_ex.h"
#include "jcore/pack/pack_values.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme::pack {
namespace {

void read_scalar(const pack_def& type, std::string_view text, uint8_t* target) {
    span_writer out({target, type.data_size});
    switch (type.type) {
        case pack_type::float32: store(target, static_cast<float>(str_to_double(text).value_or(0))); break;
        case pack_type::float64: store(target, str_to_double(text).value_or(0)); break;
        case pack_type::date: store(target, str_to_date(text).value_or(pack_date{})); break;
        case pack_type::ip: out.be32(str_to_ipv4(text).value_or(0)); break;
        default: out.little_endian(static_cast<uint64_t>(str_to_int64(text).value_or(0)), type.data_size);
    }
}

}  // namespace

record_filler::record_filler(const char* function, const pack_def& def, std::span<uint8_t> buffer)
    : function_(function), area_(buffer, def.data_size) {
    std::ranges::fill(buffer.first(def.data_size), uint8_t{0});
}

std::optional<value_run<uint8_t>> record_filler::place(const pack_def& def, const pack_def_member& member,
                                                       uint8_t* record, uint64_t found) {
    uint8_t* slot = record + member.offset;
    const uint32_t stride = member.def->data_size;
    const uint64_t count =
        member.layout == pack_layout::variable_array ? found : std::min<uint64_t>(found, member.max_count);
    if (member.is_inline() || count == 0) return value_run<uint8_t>{slot, static_cast<uint32_t>(count), stride};

    uint8_t* block = count <= area_.size() ? area_.reserve(count * stride) : nullptr;
    if (!block) {
        fail(def, "buffer overflow");
        return std::nullopt;
    }
    const value_run<uint8_t> values{block, static_cast<uint32_t>(count), stride};
    std::fill(block, values[values.count], uint8_t{0});
    store_reference(member, slot, {values.count, pack_address(block)});
    return values;
}

bool record_filler::read(const pack_def& def, const pack_def_member& member, std::string_view text, uint8_t* target) {
    if (text.empty()) return true;
    if (!member.def->is_string()) {
        read_scalar(*member.def, text, target);
        return true;
    }
    const uint8_t* block = area_.save(text, terminator_size(*member.def));
    if (!block) return fail(def, "overflow");
    store_counted(target, {static_cast<uint32_t>(text.size()), pack_address(block)});
    return true;
}

bool record_filler::fail(const pack_def& def, std::string_view reason) const {
    JME_ERR("%s(def[%s:%08x]) %.*s.", function_, JME_PACK_DEF(def), JME_SV(reason));
    return false;
}

bool record_filler::fail_in_struct(const pack_def& def, const pack_def_member& member, const char* lead) const {
    return fail(def, format("%sstruct child member[%s.%s] failed", lead, def.name.c_str(), member.name.c_str()));
}

const char* import_refusal(const pack_def& def, std::span<const uint8_t> buffer) {
    if (pack_address(buffer.data()) % block_alignment != 0) return "unaligned 4-byte buf";
    return def.is_struct() && buffer.data() && buffer.size() >= def.data_size ? nullptr : "invalid param";
}

}  // namespace jme::pack

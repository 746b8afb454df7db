#include "jcore/pack/record_filler.h"

#include <charconv>
#include <cmath>
#include <limits>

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

/// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view text) {
    const auto digits = [&text] {
        const size_t count = std::min(text.find_first_not_of("0123456789"), text.size());
        text.remove_prefix(count);
        return count;
    };
    if (text.starts_with('-')) text.remove_prefix(1);
    const bool leading_zero = text.starts_with('0');
    const size_t whole = digits();
    if (whole == 0 || (leading_zero && whole > 1)) return false;
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        if (digits() == 0) return false;
    }
    if (text.starts_with('e') || text.starts_with('E')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
        if (digits() == 0) return false;
    }
    return text.empty();
}

bool is_integer(pack_type type) {
    return type <= pack_type::int64;
}

}  // namespace

record_filler::record_filler(const char* function, const pack_def& def, std::span<uint8_t> buffer, numbers form)
    : function_(function), area_(buffer, def.data_size), numbers_(form) {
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
    // Serialisers write large and small numbers with a bare exponent, which the value texts refuse; such a number
    // must not become 0 without a word.
    const pack_type type = member.def->type;
    const bool is_number = is_integer(type) || type == pack_type::float32 || type == pack_type::float64;
    if (numbers_ == numbers::json && is_number && text.find_first_of("eE") != text.npos && is_json_number(text)) {
        return read_json_number(def, member, text, target);
    }
    if (!member.def->is_string()) {
        read_scalar(*member.def, text, target);
        return true;
    }
    const uint8_t* block = area_.save(text, terminator_size(*member.def));
    if (!block) return fail(def, "overflow");
    store_counted(target, {static_cast<uint32_t>(text.size()), pack_address(block)});
    return true;
}

/// Floats take the nearest value within their range; integers only a whole one that fits into 64 bits, whose low bits
/// they keep.
bool record_filler::read_json_number(const pack_def& def, const pack_def_member& member, std::string_view text,
                                     uint8_t* target) {
    const pack_type type = member.def->type;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    constexpr double two_to_the_64 = 18446744073709551616.0;
    const bool fits =
        error == std::errc() &&
        (!is_integer(type) || (std::trunc(value) == value && value >= -two_to_the_64 / 2 && value < two_to_the_64)) &&
        (type != pack_type::float32 || std::abs(value) <= std::numeric_limits<float>::max());
    if (!fits) {
        return fail(def, format("member[%s] cannot hold number[%.*s]", member.name.c_str(), JME_SV(text)));
    }
    if (type == pack_type::float32) {
        store(target, static_cast<float>(value));
    } else if (type == pack_type::float64) {
        store(target, value);
    } else {
        const uint64_t bits =
            value < 0 ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
        span_writer({target, member.def->data_size}).little_endian(bits, member.def->data_size);
    }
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

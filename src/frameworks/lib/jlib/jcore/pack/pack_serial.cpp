/*
 * Turns a record into one run of bytes, a header and then the record with its data, and turns such
 * bytes back into a usable record in place. The header is a flags byte, an optional name behind
 * its length, padding, an optional type magic and an optional base address. Sizing, writing and
 * reading the header are separate code that must agree on this order. Decoding checks the header
 * against the definition before it touches the record, and passes a refusal up as text for the
 * entry point to log.
 */
#include "jcore/pack/pack_serial.h"

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record_copier.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

constexpr uint32_t written_flags = pack_with_magic | pack_with_name | pack_with_base;
constexpr uint32_t form_wide = 0x08;
constexpr uint32_t form_unassigned = 0x70;
constexpr uint32_t form_undecodable = 0x80;

constexpr size_t shortest_header = 4;
constexpr size_t longest_name = 254;

bool is_valid_name(size_t length) {
    return length >= 1 && length <= longest_name;
}

size_t padding_after(size_t position) {
    return static_cast<size_t>(round_up(position) - position);
}

// With a 5-byte name, the flags, length and name take 1 + 1 + 5 = 7 bytes, padded to 8; magic and
// base add 4 and 8, for a header of 20.
uint64_t header_size(const pack_def& def, uint32_t flags) {
    return round_up(1 + (flags & pack_with_name ? 1 + def.name.size() : 0)) +
           (flags & pack_with_magic ? sizeof def.type_magic : 0) + (flags & pack_with_base ? address_size : 0);
}

// The unassigned bits are kept rather than dropped, moved down by 3, so 0x10 in the form becomes
// 0x02 in the head.
uint32_t head_flags(uint32_t form_flags) {
    const auto moved = [form_flags](uint32_t from, uint32_t to) { return form_flags & from ? to : 0; };
    return moved(pack_with_magic, pack_serial_head::has_magic) | moved(pack_with_name, pack_serial_head::has_name) |
           moved(pack_with_base, pack_serial_head::has_base) | moved(form_wide, pack_serial_head::wide) |
           moved(form_undecodable, pack_serial_head::undecodable) | (form_flags & form_unassigned) >> 3;
}

/// Why a form is refused; empty when it is not.
using refusal = std::string;

refusal read_header(std::span<uint8_t> form, pack_serial_head& head) {
    byte_reader in(form);
    // Resets every field, so a head that the caller reuses keeps nothing from an earlier form, and
    // an absent magic or base reads as its default.
    head = {.flags = head_flags(in.u8()), .form = form.data()};
    if (head.flags & pack_serial_head::has_name) {
        const size_t length = in.u8();
        head.type_name = in.take_text(length);
        if (!in.ok() || !is_valid_name(length)) return format("invalid data with type-name-len[%zu]", length);
    }
    const size_t padding = padding_after(in.position());
    in.skip(padding);
    if (!in.ok()) return format("overflow at pad-sz[%zu]", padding);

    if (head.flags & pack_serial_head::has_magic) head.type_magic = in.le32();
    if (head.flags & pack_serial_head::has_base) {
        head.base_field = form.data() + in.position();
        head.base = in.le64();
    }
    if (!in.ok()) return "overflow at type-magic";
    head.data = form.subspan(in.position());
    return {};
}

// A form without magic or name is checked by its size alone. Without a base field the base is 0,
// which makes the stored addresses offsets from the start of the data.
refusal decode_record(const pack_def& def, pack_serial_head& head) {
    if (head.data.size() < def.data_size) return format("overflow at def-data-size[%u]", def.data_size);
    if (head.flags & pack_serial_head::has_magic && head.type_magic != def.type_magic) {
        return format("def->type-magic not match[%08x]", head.type_magic);
    }
    if (head.flags & pack_serial_head::has_name && head.type_name != def.name) {
        return format("def->type-name not name[%.*s]", JME_SV(head.type_name));
    }
    const bool wide = head.flags & pack_serial_head::wide;
    if (pack_decode(def, head.data, head.flags & pack_serial_head::undecodable, wide, head.base) != 0) {
        return "failed when pack_decode()";
    }
    head.flags &= ~uint32_t{pack_serial_head::wide};
    head.base = pack_address(head.data.data());
    // Keeps the base in the form in step with where the data now lies.
    if (head.base_field) store(head.base_field, head.base);
    return {};
}

}  // namespace

int pack_serial_get_size(const pack_def& def, const void* data, uint32_t flags) {
    if (!data) {
        JME_ERR("pack_serial_get_size(def[%s:%08x], flag[%08x]) invalid param.", JME_PACK_DEF(def), flags);
        return -1;
    }
    const int record_size = pack_calc_size(def, data);
    // Summed in 64 bits, so a large record cannot wrap past the limit check below.
    const uint64_t size = header_size(def, flags) + static_cast<uint32_t>(record_size);
    if (record_size < 0 || size > pack_max_size) {
        JME_ERR("pack_serial_get_size(def[%s:%08x], flag[%08x]) when pack__get_size().", JME_PACK_DEF(def), flags);
        return -2;
    }
    return static_cast<int>(size);
}

int pack_serial_encode(const pack_def& def, const void* data, std::span<uint8_t> buf, uint32_t flags) {
    const auto fail = [&](pack_serial_error error, const std::string& reason) {
        JME_ERR("pack_serial_encode(def[%s:%08x], buf_size[%zu], flag[%08x]) %s", JME_PACK_DEF(def), buf.size(), flags,
                reason.c_str());
        return error;
    };
    if (!data || buf.size() <= shortest_header) return fail(pack_serial_invalid_param, "invalid param.");
    // Also ensures that the length fits its single byte; an unnamed struct cannot be written with
    // this flag.
    if (flags & pack_with_name && !is_valid_name(def.name.size())) {
        return fail(pack_serial_bad_name, format("pack-def-length[%zu] overflow [255]", def.name.size()));
    }

    // The cap keeps the returned total within an int, however large the buffer is.
    span_writer out(buf.first(std::min(buf.size(), pack_max_size)));
    // The base goes into the header ahead of the data, so the data's address has to be computed
    // before anything is written.
    const uint64_t base = flags & pack_with_base ? pack_address(buf.data()) + header_size(def, flags) : 0;
    out.u8(static_cast<uint8_t>(flags & written_flags));
    if (flags & pack_with_name) out.u8(static_cast<uint8_t>(def.name.size())).text(def.name);
    out.zeros(padding_after(out.size()));
    if (flags & pack_with_magic) out.le32(def.type_magic);
    if (flags & pack_with_base) out.le64(base);
    if (!out.ok()) return fail(pack_serial_header_overflow, "overflow");

    const std::span<uint8_t> room = buf.subspan(out.size(), out.remaining());
    data_area area(room, def.data_size, data_area::by_offset);
    // With a base the difference is 0 and real addresses are stored. Without one it wraps to minus
    // the data's address: for data at 0x1000, a value at 0x1040 is stored as 0x40.
    record_copier copier(area, 0, base - pack_address(room.data()));
    if (room.size() < def.data_size || !copier.copy(def, data, room.data())) {
        return fail(pack_serial_record_overflow, "failed when pack_copy().");
    }
    return static_cast<int>(out.size() + area.used());
}

// Without a definition only the header is read and the record stays undecoded, so a caller can
// learn the type from the head and call again with its definition. The result points into the
// caller's bytes.
void* pack_serial_decode(const pack_def* def, std::span<uint8_t> data, pack_serial_head* head) {
    pack_serial_head own_head;
    pack_serial_head& found = head ? *head : own_head;
    refusal reason = data.empty() || (!def && !head) ? "invalid param" : read_header(data, found);
    if (reason.empty() && def) reason = decode_record(*def, found);
    if (reason.empty()) return found.data.data();

    JME_ERR("pack_serial_decode(def[%s:%08x], size[%zu]) %s.", def ? def->name.c_str() : "", pack_def_get_magic(def),
            data.size(), reason.c_str());
    return nullptr;
}

}  // namespace jme

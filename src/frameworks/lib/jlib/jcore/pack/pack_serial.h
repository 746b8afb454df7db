// The serial form: a small header and a self-contained record. docs/packets.md shows the bytes. All memory is the
// caller's, and any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "jcore/pack/pack_def.h"

namespace jme {

/// What the header carries.
enum pack_serial_flag : uint32_t {
    pack_with_magic = 1,
    pack_with_name = 2,
    pack_with_base = 4,  ///< the record keeps absolute addresses, so the writer can go on reading it
};

enum pack_serial_error {
    pack_serial_invalid_param = -1,
    pack_serial_bad_name = -2,  ///< empty, or longer than 254 bytes
    pack_serial_header_overflow = -3,
    pack_serial_record_overflow = -4,
};

/// What `pack_serial_decode` found. It points into the form.
struct pack_serial_head {
    /// Bits 1 to 3 repeat the form's unassigned bits 4 to 6.
    enum flag : uint32_t {
        undecodable = 0x01,
        wide = 0x10,  ///< cleared once the record is decoded
        has_name = 0x20,
        has_magic = 0x40,
        has_base = 0x80,
    };

    uint32_t flags = 0;
    uint32_t type_magic = 0;
    std::string_view type_name;
    uint64_t base = 0;  ///< as recorded; the record's own address once it is decoded
    uint8_t* form = nullptr;
    uint8_t* base_field = nullptr;
    std::span<uint8_t> data;  ///< from the record to the end
};

/// The length of the form; -1 without data, -2 when the record cannot be measured.
int pack_serial_get_size(const pack_def& def, const void* data, uint32_t flags);

/// The length written, or a `pack_serial_error`.
int pack_serial_encode(const pack_def& def, const void* data, std::span<uint8_t> buf, uint32_t flags);

/// Checks an untrusted form and decodes it in place. Returns the record inside `data`, or null. Without `def` only the
/// header is read, which tells which definition to ask with.
void* pack_serial_decode(const pack_def* def, std::span<uint8_t> data, pack_serial_head* head = nullptr);

}  // namespace jme

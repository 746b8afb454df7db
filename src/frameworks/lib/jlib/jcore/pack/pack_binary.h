// Self-contained records: a record followed, in one buffer, by everything that it addresses. The address fields count
// from a base, which is the record's own address (absolute addresses) or 0 (offsets). All memory is the caller's, and
// any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "jcore/pack/pack_def.h"

namespace jme {

/// A pointer as an address field or a base holds it.
inline uint64_t pack_address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

/// The size of the self-contained copy of a record with absolute addresses, or -1.
int pack_calc_size(const pack_def& def, const void* data);

/// Copies a record to the start of `dst`, and its data behind the first `record_size` bytes (0: the definition's size).
/// Returns the size of that data, or -1.
int pack_copy(const pack_def& def, std::span<uint8_t> dst, uint64_t dst_base, size_t record_size, const void* src,
              uint64_t src_base);

/// A self-contained copy with absolute addresses, or null.
std::unique_ptr<uint8_t[]> pack_dup_create(const pack_def& def, const void* data);

/// A record needs no encoding: 0, or -1 for null.
int pack_encode(const pack_def& def, const void* data);

/// Checks an untrusted self-contained record and makes its addresses absolute, in place. `flag` must be 0. Without
/// `wide`, the high halves of the fields are ignored as long as the addresses need only 32 bits. After -1 the record
/// must not be used.
int pack_decode(const pack_def& def, std::span<uint8_t> data, uint32_t flag, bool wide, uint64_t base);

}  // namespace jme

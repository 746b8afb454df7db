// Places values one behind the other in a caller's buffer, each at a multiple of 4: the way to build a record and its
// data without allocating. It owns nothing and has no lock. A call that finds no room returns null and leaves `index`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/pack/pack_def.h"

namespace jme {

struct jpbuf {
    explicit jpbuf(std::span<uint8_t> buffer) : start(buffer.data()), end(start + buffer.size()), index(start) {}

    uint8_t* start;
    uint8_t* end;
    uint8_t* index;  ///< the next free byte
};

/// A size of 0 gives `index` as it is.
void* jpbuf_alloc(jpbuf& pbuf, size_t size);
void* jpbuf_calloc(jpbuf& pbuf, size_t size);

/// A copy with a NUL behind it.
char* jpbuf_save_str(jpbuf& pbuf, std::string_view str);

/// A copy of at least one byte.
void* jpbuf_save_data(jpbuf& pbuf, byte_span data);

/// These copy an array of bytes or lenstr values with their contents and return the new array. It goes to `dst`, which
/// must lie inside the buffer, or else to the next free place. After a failure the values written are empty.
void* jpbuf_save_bytes(jpbuf& pbuf, size_t counts, const void* src, void* dst = nullptr);
void* jpbuf_save_lenstr(jpbuf& pbuf, size_t counts, const void* src, void* dst = nullptr);
void* jpbuf_save_lenstr2(jpbuf& pbuf, std::span<const std::string> src, void* dst = nullptr);

/// The same for records and all that they address. After a failure `index` stands behind the data of those completed.
void* jpbuf_save_pack(jpbuf& pbuf, const pack_def& def, size_t counts, const void* src, void* dst = nullptr);

/// The serial form of a struct, or nothing.
std::span<uint8_t> jpbuf_save_serial(jpbuf& pbuf, const pack_def& def, const void* data, uint32_t flags);

}  // namespace jme

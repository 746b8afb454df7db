// Records as JSON in a script's dialect, with bare keys. All memory is the caller's; any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "jcore/json/json.h"
#include "jcore/pack/pack_def.h"

namespace jme {

/// Writes `text` as it goes between double quotes, and a NUL. Returns the length, or -1 for want of room.
int json_text_escape(std::span<char> out, std::string_view text);

/// Writes a struct as an object, and a NUL. Without `data` it writes a template. Returns the length, or -1.
int pack_export_as_json(const pack_def& def, const void* data, std::span<char> buf);

/// Reads an object into `buf`, which must be larger than the record. Returns the size of the record and its data; -1
/// for invalid arguments, -2 when it does not fit.
int pack_import_from_json(const pack_def& def, const json_node& root, std::span<uint8_t> buf);

}  // namespace jme

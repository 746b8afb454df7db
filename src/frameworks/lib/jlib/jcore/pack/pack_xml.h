// Records as XML: one element for each value, named after its member. All memory is the caller's; any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "jcore/pack/pack_def.h"
#include "jcore/pack/xml_node.h"

namespace jme {

/// The level, like any negative one, that asks for no indentation and next to no line ends.
inline constexpr int32_t pack_xml_compact = INT32_MIN;

/// Writes `text` with references for markup, blanks and NULs, and a NUL. Returns the length, or -1 for want of room.
int xml_text_escape(std::span<char> out, std::string_view text);

/// Writes a struct as the element `node_name` (empty: the definition's name), indented by `level` tabs, and a NUL.
/// Without `data` it writes a template. Returns the length, or -1.
int pack_export_as_xml(const pack_def& def, std::string_view node_name, int32_t level, const void* data,
                       std::span<char> buf);

/// Reads the child of `root` of that name into `buf`, which is aligned to 4. Returns the size of the record and its
/// data; -1 for invalid arguments or no such child, -2 when it does not fit.
int pack_import_from_xml(const pack_def& def, std::string_view node_name, const xml_node& root, std::span<uint8_t> buf);

}  // namespace jme

// Definitions as source text, so that programs in C or Java can declare the same records. `language` is "c" or "java",
// in any case. The C text needs pack_types.h; the Java text needs the classes `pack_data` and `Date`. Both functions
// return the length of the text, which a NUL follows, or -1 for invalid arguments. Any thread may call.
#pragma once

#include <span>
#include <string_view>

#include "jcore/pack/pack_def.h"

namespace jme {

/// A named struct, behind the named structs that it uses (each as often as it is used). -2 when one of those does not
/// fit, -3 when the struct itself does not.
int pack_def_export(const pack_def& def, std::span<char> buf, std::string_view language);

/// Every named struct once, in the order of the list. -2 when they do not fit.
int pack_def_list_export(const pack_def_list& list, std::span<char> buf, std::string_view language);

}  // namespace jme

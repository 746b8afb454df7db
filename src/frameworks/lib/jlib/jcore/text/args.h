// Look-ups in an argument vector. Names are compared exactly; null entries are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace jme {

using arg_list = std::span<const char* const>;

/// The index of the first entry equal to `name`, or -1.
int args_find(arg_list args, std::string_view name);

int args_count(arg_list args, std::string_view name);

/// The entry after the first `name`, or null.
const char* args_value(arg_list args, std::string_view name);

/// The decimal or "0x" number that entry begins with, or 0.
int32_t args_value_int(arg_list args, std::string_view name);

}  // namespace jme

// The plug-ins of this build. CMakeLists.txt writes the table.
#pragma once

#include <span>
#include <string_view>

#include "jmedia/module.h"

namespace jme {

struct factory_row {
    std::string_view file;
    media_factory_function* entry;
};

/// In the order of their creation, the engine's own first.
std::span<const factory_row> factory_table();

}  // namespace jme

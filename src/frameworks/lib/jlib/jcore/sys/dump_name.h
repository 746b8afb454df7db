// The naming rule of debug dumps, which WAV dumps follow with a sequence of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jme {

/// One family of dumps: the two variables that turn it on, and the count of its files.
struct dump_family {
    const char* directory_variable;
    const char* modules_variable;
    std::atomic<uint32_t>& sequence;

    std::optional<std::string> next_name(std::string_view module, std::string_view type, int32_t id,
                                         std::string_view extension) const;
};

}  // namespace jme

// The logger's settings, as the environment gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jme {

struct log_settings {
    int default_level = 2;
    std::string prefix;  ///< of the log files' paths; empty for standard output
    int32_t switch_counts = 1 << 20;
    int32_t switch_size = 256 << 20;
    int32_t switch_time = 86400;
    int32_t keep_files = 16;  ///< of this prefix in its directory; the oldest go when a new one opens

    /// What was wrong with them, to be logged once there is a logger.
    std::vector<std::string> complaints;
};

log_settings read_log_settings();

/// The highest level whose list in the environment matches `tag`.
std::optional<int> listed_log_level(std::string_view tag);

/// 0 when an item of `list` is a prefix of `tag` in any letter case, else -1. Blanks, ',' and ';' separate the items.
int printf_ex_match_list(std::string_view list, std::string_view tag);

}  // namespace jme

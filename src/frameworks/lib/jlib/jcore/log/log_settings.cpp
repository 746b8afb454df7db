/*
 * Collects the logger's configuration from environment variables and finds the level listed for a
 * tag. `read_log_settings` starts from the struct's defaults and overwrites what the environment
 * supplies; text that is no number becomes a complaint beside the settings. `listed_log_level`
 * reads its variables anew at each call and leaves the matching to `printf_ex_match_list`.
 */
#include "jcore/log/log_settings.h"

#include <algorithm>

#include "jcore/log/number_text.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

constexpr int highest_level = 6;

/// The value of a variable, or 0 when it is unset or no number.
int32_t printf_ex_str_to_num(const char* variable, std::vector<std::string>& complaints) {
    const std::string text = os::environment(variable).value_or("");
    const number_text number = read_number_text(text, "-");
    if (number.invalid.empty()) return static_cast<int32_t>(number.value);
    complaints.push_back(number.complaint());
    return 0;
}

bool same_letter(char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(a) == lower(b);
}

}  // namespace

log_settings read_log_settings() {
    log_settings settings;
    if (const auto level = os::environment("printf_ex_level")) settings.default_level = (*level)[0] - '0';
    settings.prefix = os::environment("printf_ex").value_or("").substr(0, 1024);

    const auto read = [&](const char* variable, int32_t& setting) {
        // Unset, unreadable and a plain 0 all arrive here as 0 and leave the default, so a
        // `keep_files` of 0 still means 16.
        if (const int32_t value = printf_ex_str_to_num(variable, settings.complaints)) setting = value;
    };
    read("printf_ex_switch_counts", settings.switch_counts);
    read("printf_ex_switch_size", settings.switch_size);
    read("printf_ex_switch_time", settings.switch_time);
    read("printf_ex_keep_files", settings.keep_files);
    return settings;
}

std::optional<int> listed_log_level(std::string_view tag) {
    // Downward, so a tag listed under both 2 and 5 gets 5.
    for (int level = highest_level; level > 0; --level) {
        const auto list = os::environment(("printf_ex_level_" + std::to_string(level)).c_str());
        if (list && printf_ex_match_list(*list, tag) == 0) return level;
    }
    return std::nullopt;
}

int printf_ex_match_list(std::string_view list, std::string_view tag) {
    while (!list.empty()) {
        const std::string_view item = list.substr(0, list.find_first_of(" \t,;"));
        // An empty item, as between the comma and the blank of "net, db", would be a prefix of
        // every tag. An item longer than the tag fails on its length.
        if (!item.empty() && std::ranges::equal(item, tag.substr(0, item.size()), same_letter)) return 0;
        list.remove_prefix(std::min(item.size() + 1, list.size()));
    }
    return -1;
}

}  // namespace jme

#include "jcore/text/args.h"

#include <algorithm>

#include "jcore/log/number_text.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

auto named(std::string_view name) {
    return [name](const char* entry) { return entry && entry == name; };
}

}  // namespace

int args_find(arg_list args, std::string_view name) {
    const auto found = std::ranges::find_if(args, named(name));
    return found == args.end() ? -1 : static_cast<int>(found - args.begin());
}

int args_count(arg_list args, std::string_view name) {
    return static_cast<int>(std::ranges::count_if(args, named(name)));
}

const char* args_value(arg_list args, std::string_view name) {
    const int index = args_find(args, name);
    return index >= 0 && index + 1 < std::ssize(args) ? args[static_cast<size_t>(index) + 1] : nullptr;
}

int32_t args_value_int(arg_list args, std::string_view name) {
    const char* value = args_value(args, name);
    return value ? static_cast<int32_t>(read_number_text(trim_left(value), "+-").value) : 0;
}

}  // namespace jme

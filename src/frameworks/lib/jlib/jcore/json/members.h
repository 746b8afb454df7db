// Reading settings: a member of an object, or a default where there is none. `object` may be null.
#pragma once

#include "jcore/json/json.h"

namespace jme {

/// Views the member's text; empty for a missing one.
inline std::string_view json_text(const json_node* object, std::string_view name) {
    std::string_view text;
    json_get_string(json_get_child(object, name), text);
    return text;
}

inline int32_t json_int(const json_node* object, std::string_view name, int32_t fallback = 0) {
    json_get_int(json_get_child(object, name), fallback);
    return fallback;
}

}  // namespace jme

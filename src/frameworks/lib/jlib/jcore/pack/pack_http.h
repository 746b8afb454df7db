// Records from the parameters of a web form, whose names spell the path to each value:
//
//     id=7 & pts__x_countz_=2 & pts= & pts_x=1 & pts_y=2 & pts_1= & pts_1_x=3 & pts_1_y=4
//
// All memory is the caller's; any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "jcore/pack/pack_def.h"

namespace jme {

/// The kind of a named text value. Parameters of other kinds are passed over.
inline constexpr uint32_t http_param_text = 2;

struct http_param {
    std::string name;
    std::string value;  ///< with its escapes resolved
    uint32_t kind = http_param_text;
};

/// Reads a struct into `buf`, which is aligned to 4. Returns the size of the record and its data; -1 for invalid
/// arguments or no parameters, -2 when it does not fit or a path grows too long.
int pack_import_from_http(const pack_def& def, std::span<const http_param> params, std::span<uint8_t> buf);

}  // namespace jme

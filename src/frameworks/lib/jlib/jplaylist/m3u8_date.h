// The dates of a playlist: "2015-11-27T10:00:00+08:00".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jme {

/// Seconds since 1970. A field that is missing or no number counts as 0; without an offset the text is UTC.
int64_t m3u8_date_decode(std::string_view text);

/// Local time, with the offset that was in force then.
std::string m3u8_date_encode(int64_t seconds);

}  // namespace jme

// The system's clocks and calendar. Any thread may call these.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace jme::os {

/// Microseconds since the machine started. Never goes backwards, on any processor.
uint64_t monotonic_us();

/// The calendar fields of a time in seconds since 1970, or nothing when the runtime cannot represent it.
std::optional<std::tm> utc_calendar(int64_t seconds);
std::optional<std::tm> local_calendar(int64_t seconds);

/// Seconds since 1970 of local calendar fields, or -1. `tm_isdst` is honoured as by `mktime`.
int64_t local_seconds(std::tm fields);

/// Reads the zone settings anew and returns the offset of standard time, in seconds west of UTC.
int32_t standard_zone_offset();

}  // namespace jme::os

#include "platforms/api/clock.h"

#include <time.h>

#include "win32.h"

namespace jme::os {

uint64_t monotonic_us() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const auto counts = static_cast<uint64_t>(counter.QuadPart);
    return counts / frequency * 1'000'000 + counts % frequency * 1'000'000 / frequency;
}

std::optional<std::tm> utc_calendar(int64_t seconds) {
    std::tm fields{};
    return _gmtime64_s(&fields, &seconds) == 0 ? std::optional(fields) : std::nullopt;
}

std::optional<std::tm> local_calendar(int64_t seconds) {
    std::tm fields{};
    return _localtime64_s(&fields, &seconds) == 0 ? std::optional(fields) : std::nullopt;
}

int64_t local_seconds(std::tm fields) {
    return _mktime64(&fields);
}

int32_t standard_zone_offset() {
    _tzset();
    return _timezone;
}

}  // namespace jme::os

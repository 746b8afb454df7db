#include "platforms/api/clock.h"

#include <time.h>

#include <mutex>

namespace jme::os {
namespace {

// `timezone` is a plain global that every conversion to or from local time may rewrite.
constinit std::mutex zone_mutex;

}  // namespace

uint64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

std::optional<std::tm> utc_calendar(int64_t seconds) {
    const time_t time = seconds;
    std::tm fields{};
    return gmtime_r(&time, &fields) ? std::optional(fields) : std::nullopt;
}

std::optional<std::tm> local_calendar(int64_t seconds) {
    const time_t time = seconds;
    std::tm fields{};
    const std::lock_guard lock(zone_mutex);
    return localtime_r(&time, &fields) ? std::optional(fields) : std::nullopt;
}

int64_t local_seconds(std::tm fields) {
    const std::lock_guard lock(zone_mutex);
    return mktime(&fields);
}

int32_t standard_zone_offset() {
    const std::lock_guard lock(zone_mutex);
    tzset();
    return static_cast<int32_t>(timezone);
}

}  // namespace jme::os

// The process clock behind every time-out, timer and time stamp. Any thread may read it.
#pragma once

#include <cstdint>

namespace jme {

/// Time since the machine started. Never goes backwards.
uint64_t tick_us();
inline uint64_t tick_ms() {
    return tick_us() / 1000;
}

/// The low 32 bits, as timers, meters and protocols keep them. Compare these only through `tick_diff`.
inline uint32_t tick_ms32() {
    return static_cast<uint32_t>(tick_ms());
}
inline uint32_t tick_us32() {
    return static_cast<uint32_t>(tick_us());
}

/// How far `a` lies after `b`, negative when before; right across the wrap.
constexpr int32_t tick_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

/// Milliseconds since 1970. Jumps when the system's time is set.
int64_t wall_clock_ms();

/// The offset of local standard time in seconds west of UTC. The zone is read once, and again on `reread`.
int32_t time_zone_seconds(bool reread = false);

uint32_t tick_cpu_index();
uint64_t tick_rdtsc();

/// While it lives, the process clock stands still and moves only by `advance_ms`. For tests; one at a time.
class test_clock {
public:
    explicit test_clock(uint64_t start_ms = 1'000'000);
    test_clock(const test_clock&) = delete;
    test_clock& operator=(const test_clock&) = delete;
    ~test_clock();

    void advance_ms(uint64_t ms);
};

}  // namespace jme

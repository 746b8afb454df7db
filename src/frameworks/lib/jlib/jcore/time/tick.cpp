#include "jcore/time/tick.h"

#include <atomic>
#include <chrono>

#include "platforms/api/clock.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

constexpr uint64_t no_test_clock = UINT64_MAX;
constinit std::atomic<uint64_t> test_clock_us = no_test_clock;

}  // namespace

uint64_t tick_us() {
    const uint64_t test_time = test_clock_us.load(std::memory_order_relaxed);
    return test_time == no_test_clock ? os::monotonic_us() : test_time;
}

int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int32_t time_zone_seconds(bool reread) {
    static std::atomic<int32_t> offset = os::standard_zone_offset();
    if (reread) offset = os::standard_zone_offset();
    return offset;
}

uint32_t tick_cpu_index() {
    return os::processor_index();
}

uint64_t tick_rdtsc() {
    return os::processor_cycles();
}

test_clock::test_clock(uint64_t start_ms) {
    test_clock_us = start_ms * 1000;
}

test_clock::~test_clock() {
    test_clock_us = no_test_clock;
}

void test_clock::advance_ms(uint64_t ms) {
    test_clock_us += ms * 1000;
}

}  // namespace jme

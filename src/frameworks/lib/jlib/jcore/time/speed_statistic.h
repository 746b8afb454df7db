// A throughput meter: counts, bytes, rate and largest item over sliding windows of whole steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace jme {

/// Which values keep a history. A window can only forget the old steps of a value that has one.
enum speed_statistic_flag : uint32_t {
    speed_statistic_counts = 0x1,
    speed_statistic_size = 0x2,
    speed_statistic_speed = 0x4,  ///< brings a size history too
    speed_statistic_max = 0x8,
    speed_statistic_ref = 0x10,
};

struct speed_statistic_window {
    uint32_t steps = 0;  ///< the window's length
    uint32_t rate_factor = 0;
    uint32_t his_counts = 0;  ///< slots in each ring that is kept
    uint32_t his_pos = 0;     ///< the slot written next
    std::vector<int32_t> counts_his, size_his, speed_his, max_his, ref_his;
    uint32_t steps_ready = 0;  ///< whole steps inside the window so far
    uint32_t steps_new = 0;    ///< steps since the last history entry
    int32_t counts = 0;
    int32_t size = 0;
    int32_t speed = 0;  ///< bytes per second
    int32_t max = 0;
    int32_t ref = 0;  ///< the caller's reference value at the oldest step

    bool full() const { return steps_ready == steps; }
};

/// Has no clock or lock: its one owner pushes with the tick and reads the fields. Pushing size 0 brings them up to
/// date.
struct speed_statistic {
    uint32_t step_tick = 0;  ///< milliseconds in a step
    uint32_t rate_factor = 0;
    int32_t counts = 0;  ///< this and the next two: of the step that is open
    int32_t size = 0;
    int32_t max = 0;
    int32_t ref = 0;
    uint32_t start_tick = 0;      ///< of the first push; 0 before it
    uint32_t last_tick = 0;       ///< when the open step began
    speed_statistic_window step;  ///< the last closed step, with the history that the windows forget from
    std::vector<speed_statistic_window> windows;
};

/// A meter with one window for each length in `steps`. Null unless `step_tick` and each length are 1 to 4096 and, where
/// there are windows, `flag` is not 0.
std::unique_ptr<speed_statistic> speed_statistic_create(uint32_t step_tick, uint32_t flag, uint32_t his_counts,
                                                        std::span<const uint32_t> steps);

/// Closes the steps that ended before `tick` and counts one item. A tick that goes back restarts the open step there.
void speed_statistic_push(speed_statistic& stat, uint32_t tick, int32_t size, int32_t ref = 0);

void speed_statistic_dump(const speed_statistic& stat, std::FILE* file);

}  // namespace jme

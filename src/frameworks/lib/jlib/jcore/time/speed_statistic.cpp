#include "jcore/time/speed_statistic.h"

#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jcore.speed_statistic");

namespace jme {
namespace {

constexpr uint32_t max_step_tick = 4096;
constexpr uint32_t max_window_steps = 4096;
constexpr int rate_shift = 13;
constexpr uint32_t rate_unit = 1000 << rate_shift;

using window = speed_statistic_window;

// Sums wrap rather than overflow; a window that forgets what it added is right again afterwards.
int32_t plus(int32_t a, int32_t b) {
    return static_cast<int32_t>(int64_t{a} + b);
}
int32_t minus(int32_t a, int32_t b) {
    return static_cast<int32_t>(int64_t{a} - b);
}

int32_t rate(const window& record) {
    return static_cast<int32_t>(int64_t{record.size} * record.rate_factor >> rate_shift);
}

window make_window(uint32_t steps, uint32_t step_tick, uint32_t flag, uint32_t his_counts) {
    const auto ring = [&](uint32_t bits) { return std::vector<int32_t>(flag & bits ? his_counts : 0); };
    return {.steps = steps,
            .rate_factor = rate_unit / (steps * step_tick),
            .his_counts = his_counts,
            .counts_his = ring(speed_statistic_counts),
            .size_his = ring(speed_statistic_size | speed_statistic_speed),
            .speed_his = ring(speed_statistic_speed),
            .max_his = ring(speed_statistic_max),
            .ref_his = ring(speed_statistic_ref)};
}

void write_history(window& record) {
    if (record.his_counts == 0) return;
    const auto keep = [&](std::vector<int32_t>& ring, int32_t value) {
        if (!ring.empty()) ring[record.his_pos] = value;
    };
    keep(record.counts_his, record.counts);
    keep(record.size_his, record.size);
    keep(record.speed_his, record.speed);
    keep(record.max_his, record.max);
    keep(record.ref_his, record.ref);
    record.his_pos = (record.his_pos + 1) % record.his_counts;
}

void forget_oldest_step(window& record, const window& past) {
    const auto slot = [&](uint32_t after_oldest) {
        return (past.his_pos + past.his_counts - record.steps + after_oldest) % past.his_counts;
    };
    if (!past.counts_his.empty()) record.counts = minus(record.counts, past.counts_his[slot(0)]);
    if (!past.size_his.empty()) record.size = minus(record.size, past.size_his[slot(0)]);
    if (!past.ref_his.empty()) record.ref = past.ref_his[slot(1)];
    if (!past.max_his.empty()) {
        record.max = 0;
        for (uint32_t i = 1; i < record.steps; ++i) record.max = std::max(record.max, past.max_his[slot(i)]);
    }
}

void slide(window& record, const speed_statistic& stat) {
    if (record.full()) {
        forget_oldest_step(record, stat.step);
    } else {
        ++record.steps_ready;
    }
    record.counts = plus(record.counts, stat.counts);
    record.size = plus(record.size, stat.size);
    record.max = std::max(record.max, stat.max);
    record.speed = rate(record);
    if (++record.steps_new == record.steps) {
        write_history(record);
        record.steps_new = 0;
    }
}

void close_step(speed_statistic& stat) {
    // The windows go first: the longest still needs the history slot that this step overwrites.
    for (window& record : stat.windows) slide(record, stat);

    window& step = stat.step;
    step.counts = std::exchange(stat.counts, 0);
    step.size = std::exchange(stat.size, 0);
    step.max = std::exchange(stat.max, 0);
    step.ref = stat.ref;
    step.speed = rate(step);
    step.steps_ready = step.steps_new = 1;
    write_history(step);
    stat.last_tick += stat.step_tick;
}

}  // namespace

std::unique_ptr<speed_statistic> speed_statistic_create(uint32_t step_tick, uint32_t flag, uint32_t his_counts,
                                                        std::span<const uint32_t> steps) {
    if (step_tick == 0 || step_tick > max_step_tick || (!steps.empty() && flag == 0)) {
        JME_ERR(
            "speed_statistic_create(step_tick[%u], flag[0x%08x], his_counts[%u], steps[%zu]) failed with invalid "
            "param.",
            step_tick, flag, his_counts, steps.size());
        return nullptr;
    }

    auto stat = std::make_unique<speed_statistic>();
    stat->step_tick = step_tick;
    stat->rate_factor = rate_unit / step_tick;
    uint32_t longest = 0;
    for (const uint32_t length : steps) {
        if (length == 0 || length > max_window_steps) {
            JME_ERR("speed_statistic_create() failed at steps[%zu] == [%u] range:<1-%u>.", stat->windows.size(), length,
                    max_window_steps);
            return nullptr;
        }
        stat->windows.push_back(make_window(length, step_tick, flag, his_counts));
        longest = std::max(longest, length);
    }
    stat->step = make_window(1, step_tick, flag, longest);
    return stat;
}

void speed_statistic_push(speed_statistic& stat, uint32_t tick, int32_t size, int32_t ref) {
    if (stat.start_tick == 0) {
        stat.start_tick = stat.last_tick = tick;
        stat.step.ref = ref;
        for (window& record : stat.windows) record.ref = ref;
    } else {
        if (tick_diff(tick, stat.last_tick) < 0) stat.last_tick = tick;
        while (tick - stat.last_tick >= stat.step_tick) close_step(stat);
        stat.ref = ref;
    }
    stat.counts = plus(stat.counts, 1);
    stat.size = plus(stat.size, size);
    stat.max = std::max(stat.max, size);
}

void speed_statistic_dump(const speed_statistic& stat, std::FILE* file) {
    if (!file) return;
    std::fprintf(file,
                 "\r\n-----------------step---------------------------------------\r\n"
                 "tick[%u] counts[%d] size[%d] max[%d] ref[%d] start_tick[%u] last_tick[%u]\r\n",
                 stat.step_tick, stat.counts, stat.size, stat.max, stat.ref, stat.start_tick, stat.last_tick);
    for (size_t index = 0; const window& record : stat.windows) {
        std::fprintf(file,
                     "-----------------sec[%zu]-----------------------------------\r\n"
                     "cur. steps_ready[%u] steps_new[%u] counts[%d] size[%d] speed[%d] max[%d] ref[%d] max_index[%u] "
                     "steps[%u]\r\n\tcounts\tsize\tspeed\tmax\tref\r\n",
                     index++, record.steps_ready, record.steps_new, record.counts, record.size, record.speed,
                     record.max, record.ref, record.his_counts, record.steps);
        for (uint32_t slot = 0; slot < record.his_counts; ++slot) {
            const auto at = [slot](const std::vector<int32_t>& ring) { return ring.empty() ? 0 : ring[slot]; };
            std::fprintf(file, "\t%d\t%d\t%d\t%d\t%d\r\n", at(record.counts_his), at(record.size_his),
                         at(record.speed_his), at(record.max_his), at(record.ref_his));
        }
    }
}

}  // namespace jme

/*
 * Tests the millisecond clock, the timer list and the speed meter without waiting for real time,
 * apart from one short check that the live clock moves. test_clock holds the tick at a chosen
 * value, while the timer scheduler and the meter are handed the time as an argument. Many values
 * lie just below 2^32, where the 32-bit tick wraps to 0, because comparisons of times can go wrong
 * there.
 */
#include <gmock/gmock.h>

#include <numeric>
#include <random>

#include "jcore/time/speed_statistic.h"
#include "jcore/time/tick.h"
#include "jcore/time/timer_ex.h"
#include "platforms/api/file.h"
#include "support/support.h"

namespace jme {
namespace {

using enum timer_mode;

TEST(clock, runs_on_unless_a_test_holds_it) {
    const uint64_t start = tick_us();
    EXPECT_TRUE(test::wait_until([&] { return tick_ms() > start / 1000; }));

    // The clock stands 16 ms before 2^32. After 32 ms the 64-bit tick passes it, while the 32-bit
    // tick wraps to 0x10 and tick_diff still finds 32.
    test_clock clock(0xffff'fff0);
    clock.advance_ms(0x20);
    EXPECT_EQ(tick_ms(), 0x1'0000'0010u);
    EXPECT_EQ(tick_diff(tick_ms32(), 0xffff'fff0), 0x20);
}

// Each timer adds its mark to `fired`, and run() returns and clears what one pass added, so a
// string shows both which timers fired and in what order.
struct timers : testing::Test {
    timer_ex start(uint32_t interval, timer_mode mode, char mark) {
        return timer_ex_start(list, interval, mode, [this, mark] { fired += mark; });
    }
    std::string run(uint32_t now, uint32_t max_counts = 0) {
        timer_ex_sch(list, max_counts, now);
        return std::exchange(fired, {});
    }

    timer_ex_cb list;
    std::string fired;
};

TEST_F(timers, fire_in_due_order_across_the_wrap) {
    const test_clock clock(0xffff'fff0);
    // Started at 0xffff'fff0, 'p' is due at tick 0 and 'a' and 'b' at 16, all beyond the wrap.
    start(16, periodic, 'p');
    start(32, one_shot, 'a');
    start(32, one_shot, 'b');
    const timer_ex stopped = start(20, one_shot, 'x');
    // An interval above 2^31 counts as already past, so 'l' fires in the first pass.
    start(0x8000'0001, one_shot, 'l');
    start(0x8000'0000, one_shot, 'h');
    EXPECT_EQ(timer_ex_stop(list, stopped), 0);
    EXPECT_EQ(timer_ex_stop(list, stopped), -1);

    EXPECT_EQ(run(0xffff'ffff), "l");
    EXPECT_EQ(run(0), "p");
    EXPECT_EQ(run(15), "");
    // The limit of 1 stops the pass after 'a'; 'b' stays due. With 0, as elsewhere, there is no
    // limit.
    EXPECT_EQ(run(16, 1), "a");
    // 'p' was queued again for tick 16 after 'b', and timers due together fire in the order they
    // were queued.
    EXPECT_EQ(run(16), "bp");
    // Missed periods are not made up for: 'p' fires once. Its next period counts from this pass,
    // so it stays quiet one tick later.
    EXPECT_EQ(run(0x7fff'ffef), "p");
    EXPECT_EQ(run(0x7fff'fff0), "h") << "2^31 ms ahead is the latest a timer can be, not the past";
}

TEST_F(timers, callbacks_may_start_and_stop_timers) {
    // The pass at 1000 sets the time from which the next intervals count: those of 5 fire at 1005.
    run(1000);
    // An interval of 0 must fire once per pass and not keep the pass going for ever.
    start(0, periodic, 'z');
    timer_ex victim{};
    timer_ex self = timer_ex_start(list, 5, periodic, [&] {
        // The callback stops its own timer while it runs, and then one that is due in this same
        // pass. 'n', started with no delay, still fires in the pass, hence "zn".
        EXPECT_EQ(timer_ex_stop(list, self), 0);
        timer_ex_stop(list, victim);
        start(0, one_shot, 'n');
    });
    victim = start(5, one_shot, 'x');
    EXPECT_EQ(run(1005), "zn");
    EXPECT_EQ(run(1010), "z");
    EXPECT_EQ(timer_ex_start(list, 1, one_shot, nullptr), timer_ex::none);
}

TEST(meter, refuses_impossible_shapes) {
    const auto create = [](uint32_t step, uint32_t flag, uint32_t steps) {
        return speed_statistic_create(step, flag, 0, std::array{steps}) != nullptr;
    };
    EXPECT_TRUE(create(4096, 1, 4096));
    // The range of a step and of a window is 1 to 4096, and at least one flag must be set. Each
    // call breaks just one of these rules.
    EXPECT_FALSE(create(0, 1, 1) || create(4097, 1, 1) || create(1, 0, 1) || create(1, 1, 0) || create(1, 1, 4097));
}

TEST(meter, windows_cover_exactly_their_last_steps_across_the_wrap) {
    // The wrap comes 65'536 ms into the run of 200'000.
    constexpr uint32_t origin = 0xffff'0000;
    const auto stat = speed_statistic_create(100, 0x1f, 0, std::array{1u, 3u, 7u});
    std::mt19937 random(1);
    std::vector<std::vector<int32_t>> steps;

    // Advances of 0 to 249 ms put several pushes into one step of 100 ms or skip steps altogether.
    for (uint32_t time = 0; time < 200'000; time += random() % 250) {
        const auto size = static_cast<int32_t>(random() % 1000);
        speed_statistic_push(*stat, origin + time, size);
        // A plain model of the meter: one list of sizes per step, where resize adds empty lists
        // for skipped steps.
        steps.resize(time / 100 + 1);
        steps.back().push_back(size);

        for (const speed_statistic_window& window : stat->windows) {
            const size_t closed = steps.size() - 1;
            // The step still being filled belongs to no window, and a window covers fewer steps
            // until enough have closed.
            ASSERT_EQ(window.steps_ready, std::min<size_t>(closed, window.steps));
            // The leading 0 gives a window without pushes a maximum; it is taken off the count
            // below.
            std::vector<int32_t> sizes{0};
            for (size_t i = closed - window.steps_ready; i < closed; ++i) {
                std::ranges::copy(steps[i], back_inserter(sizes));
            }
            ASSERT_EQ(window.counts, std::ssize(sizes) - 1);
            ASSERT_EQ(window.size, std::reduce(sizes.begin(), sizes.end()));
            ASSERT_EQ(window.max, std::ranges::max(sizes));
        }
    }
}

TEST(meter, keeps_history_and_survives_a_tick_that_goes_back) {
    const auto stat = speed_statistic_create(1000, speed_statistic_speed | speed_statistic_ref, 2, std::array{3u});
    // The pushes at seconds 1 to 5 close four steps, and the window of three covers seconds 2 to
    // 4.
    for (int32_t second = 1; second <= 5; ++second) speed_statistic_push(*stat, 1000u * second, 1000, second);
    const speed_statistic_window& window = stat->windows[0];
    EXPECT_EQ(window.speed, 999);
    EXPECT_EQ(window.ref, 2);

    speed_statistic_push(*stat, 10, 7);
    EXPECT_EQ(stat->last_tick, 10u);
    // The meter accepts the earlier tick and adds to the open step: 1000 from the fifth second and
    // 7 now.
    EXPECT_EQ(stat->size, 1007);

    const test::temp_dir scratch;
    // The temporary stream is closed at the end of this statement, so the file is complete when it
    // is read.
    speed_statistic_dump(*stat, os::open_stream(scratch / "dump", "wb").get());
    EXPECT_THAT(test::read_file(scratch / "dump"),
                testing::EndsWith("ref\r\n\t0\t3000\t999\t0\t1\r\n\t0\t0\t0\t0\t0\r\n"));
}

}  // namespace
}  // namespace jme

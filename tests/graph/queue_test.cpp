// Sample queues, their workers, and flow control on a test clock.
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "graph_fixture.h"
#include "jcore/time/tick.h"
#include "jmedia/flow_control.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

/// Ticks and time stamps that start here wrap half a second later.
constexpr uint32_t before_wrap = UINT32_MAX - 499;

// The clock is declared before the graph, so the graph is torn down first, while the clock still
// exists.
class queue : public leak_checked {
protected:
    static media_istream_status status_of(const test_sink& sink) { return sink.channel().istreams().at(0)->status(); }

    /// Whether exactly `count` samples come through. The worker has had the time to look at the clock again.
    static bool delivers(const test_sink& sink, size_t count) {
        // The first wait also passes with more than `count` samples, so the second one watches 150
        // ms for a sample too many.
        return sink.wait_for_samples(count) && !wait_until([&] { return sink.samples().size() > count; }, 150ms);
    }

    test_clock clock_{before_wrap};
    test_graph graph_;
};

// Two probes, each linked to two sources, make four links: "channel" gives one worker per probe,
// "istream" one per link. "Module" with a capital gives none, and the samples arrive on the
// writing thread.
TEST_F(queue, each_thread_mode_shares_its_worker_as_far_as_its_owner_reaches) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> received = 0;
    // The count rises only after the thread id is stored, so once the test has seen all 2 x 20 x 2
    // = 80 samples it can use the set without the lock.
    graph_.add_class({"probe", "pack:video/*,audio/*", "", {}, [&](auto&, auto& istream, auto& sample, auto&) {
                          EXPECT_EQ(sample.time_stamp, istream.data++) << "out of order";
                          const std::lock_guard lock(mutex);
                          threads.insert(std::this_thread::get_id());
                          return ++received, 0;
                      }});
    for (const auto& [mode, workers] :
         {std::pair("Module", 0u), {"module", 1u}, {"factory", 1u}, {"channel", 2u}, {"istream", 4u}}) {
        // Each round needs its own name, since the probes of earlier rounds are not destroyed here
        // and would link to the new sources.
        const std::string name = std::string("name=") + mode;
        const test_source video(graph_, name, h264), audio(graph_, name, pcm);
        for (int i = 0; i < 2; ++i) graph_.create("probe", name + "\nflow_ctrl=speed\nthread=" + mode);
        for (uint32_t time = 0; time < 20; ++time) video.write(payload, time), audio.write(payload, time);
        ASSERT_TRUE(wait_until([&] { return received == 80; }));

        // The test's own thread is no worker; left in, it would make "Module" count 1 instead of
        // 0.
        threads.erase(std::this_thread::get_id());
        EXPECT_EQ(threads.size(), workers) << mode;
        threads.clear();
        received = 0;
    }
}

TEST_F(queue, two_workers_may_destroy_each_others_channels) {
    std::latch both_inside(2);
    media_ref<media_channel> channels[2];
    graph_.add_class({"duel", "pack:video/*", "", {}, [&](media_channel& self, auto&, auto&, const ctx_event& event) {
                          // Neither channel is destroyed before both handlers have begun. The
                          // latch is good for two arrivals in all, so the test writes just one
                          // sample.
                          both_inside.arrive_and_wait();
                          return media_channel_destroy(*channels[&self == channels[0].get()], &event);
                      }});
    // Each channel needs its own worker: a shared one would block at the latch in the first
    // handler and never reach the second.
    for (auto& channel : channels) channel = graph_.create("duel", "name=n\nthread=channel");
    test_source(graph_, "name=n", h264).write(payload);
    EXPECT_TRUE(graph_.wait_for_event("duel", "destroy", 2));
    // The handler refers to locals of this test, which the fixture's graph outlives, so the module
    // is ended while they exist.
    media_module_destroy(graph_.module());
}

TEST_F(queue, a_full_queue_refuses_and_a_destroyed_stream_takes_only_its_own_samples) {
    const test_source video(graph_, "name=n", h264), audio(graph_, "name=n", pcm);
    const test_sink sink(graph_, "name=n\nthread=channel\nflow_ctrl=delay");
    audio.write(payload);
    const auto large = media_sample_create(video.ostream().type(), 1 << 20);
    // 1024 samples of 1 MiB fill the queue to 1 GiB, on top of the small audio sample; the next
    // write gets -3.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(media_sample_write(video.ostream(), *large, nullptr), 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(media_sample_write(video.ostream(), *large, nullptr), -3);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("failed with queue overflow"));
    EXPECT_LE(std::ranges::count(logged, '\n'), 4) << "a flood is said once a second, not with every sample";

    media_istream_destroy(*video.ostream().istreams().at(0), nullptr);
    EXPECT_EQ(status_of(sink).queue_bytes, sizeof payload);
    media_ostream_destroy(audio.ostream(), nullptr);
    // 3000 ms is the default minimum buffer. One sample cannot span it, yet it is delivered once
    // that time has passed.
    clock_.advance_ms(3000);
    EXPECT_TRUE(delivers(sink, 1)) << "what is queued outlasts both its link and a producer that went quiet";
}

TEST_F(queue, tiny_samples_fill_it_too) {
    const test_source source(graph_, "name=n", pcm);
    const test_sink sink(graph_, "name=n\nthread=channel\nflow_ctrl=delay");
    const auto tiny = media_sample_create(source.ostream().type(), 1);
    // 262,144 one-byte samples hold only 256 KiB, so payload size alone does not decide when the
    // queue is full. The loop's bound makes a queue without a limit fail the check instead of
    // running on.
    int taken = 0;
    while (taken <= 1 << 18 && media_sample_write(source.ostream(), *tiny, nullptr) == 0) ++taken;
    EXPECT_EQ(taken, 1 << 18);
}

TEST_F(queue, jitter_control_holds_samples_by_the_worst_lateness_across_the_wrap) {
    const test_source source(graph_, "name=n", pcm);
    const test_sink sink(graph_, "name=n\nthread=istream\nflow_ctrl=jitter");
    // Stamps and clock start together. The second sample is stamped 100 but comes at 400, so it is
    // 300 late and the delay becomes 300.
    source.write(payload, before_wrap);
    clock_.advance_ms(400);
    source.write(payload, before_wrap + 100);
    EXPECT_TRUE(delivers(sink, 2));
    EXPECT_EQ(status_of(sink).jitter, 300u);

    clock_.advance_ms(200);
    // Clock and stamp both wrapped at 500. The sample is due at 600 + 300 = 900, so it is held at
    // 899.
    source.write(payload, before_wrap + 600);
    clock_.advance_ms(299);
    EXPECT_TRUE(delivers(sink, 2));
    clock_.advance_ms(1);
    EXPECT_TRUE(delivers(sink, 3));

    // However far ahead it jumps, a sample waits for the delay and no longer.
    for (const size_t delivered : {4, 5}) {
        // Each jump is below 2^31, so a signed 32-bit difference still reads it as a step ahead.
        source.write(payload, before_wrap + (delivered - 3) * 2'000'000'000u);
        clock_.advance_ms(300);
        EXPECT_TRUE(delivers(sink, delivered));
    }
}

TEST_F(queue, jitter_control_anchors_again_when_the_time_stamps_step_back_or_jump_ahead) {
    const test_source source(graph_, "name=n", pcm);
    const test_sink sink(graph_, "name=n\nthread=istream\nflow_ctrl=jitter\njitter.init=200");
    source.write(payload, 10'000);
    clock_.advance_ms(100);
    source.write(payload, 10'100);
    source.write(payload, 0);  // the producer starts again
    EXPECT_EQ(status_of(sink).jitter, 200u) << "a step back is no lateness";
    clock_.advance_ms(199);
    EXPECT_TRUE(delivers(sink, 1));
    clock_.advance_ms(1);
    EXPECT_TRUE(delivers(sink, 3)) << "both time lines keep their schedule";

    // The clock is at 300. Stamp 100 belongs to the line that began at 100, so it is due at 200 +
    // 200 = 400; the jump is anchored at 300 and due at 500.
    source.write(payload, 100);
    source.write(payload, 2'000'000'000);
    EXPECT_EQ(status_of(sink).jitter, 200u);
    EXPECT_TRUE(delivers(sink, 3)) << "a jump ahead does not make what came before it late";
    clock_.advance_ms(100);
    EXPECT_TRUE(delivers(sink, 4));
    clock_.advance_ms(100);
    EXPECT_TRUE(delivers(sink, 5));
}

// A lateness of 900 is cut to the maximum of 300 at once. The later arrivals are 100 late, and
// each fall goes an eighth of the way there, rounded down: (7 x 300 + 100) / 8 = 275, then 253,
// 233 and 216. The next would be 201 and is raised to the minimum of 210.
TEST(jitter, the_delay_rises_at_once_and_decays_by_eighths_within_its_limits) {
    auto jitter = *media_flow_jitter::create(media_params_create("jitter.min=210\njitter.max=300"));
    uint32_t tick = before_wrap - 6000;
    jitter.on_arrival(tick, 900);
    std::vector<uint32_t> delays{jitter.delay()};
    for (int i = 0; i < 120; ++i) {
        jitter.on_arrival(tick += 100, 100);
        if (jitter.delay() == delays.back()) continue;
        delays.push_back(jitter.delay());
        // The first fall comes 6000 ms after the peak and the others 1000 ms apart; the tick wraps
        // between the first two.
        EXPECT_EQ(tick, before_wrap + 1000 * static_cast<uint32_t>(delays.size() - 2));
    }
    EXPECT_THAT(delays, ElementsAre(300, 275, 253, 233, 216, 210));

    // When the limits contradict each other, the minimum wins.
    EXPECT_EQ(
        media_flow_jitter::create(media_params_create("jitter.min=300\njitter.max=100\njitter.init=900"))->delay(),
        300u);
    EXPECT_TRUE(media_flow_jitter::create(media_params_create("jitter.range=500")));
    EXPECT_FALSE(media_flow_jitter::create(media_params_create("jitter.range=-1")));
}

TEST(delay, settings_are_made_consistent) {
    // Limits that are missing or too narrow follow from the buffer sizes: 100 and 1000 give -3 x
    // 100 = -300 and 1000 + 100 = 1100. A minimum of 2,000,000,000 gives twice and three times as
    // much, beyond 32 bits. A pause count of 3 is raised to 10, while 20 stands.
    const std::pair<const char*, media_flow_delay::settings> cases[] = {
        {"", {3000, 6000, -9000, 9000, 10}},
        {"delay.buf.max=1000\ndelay.discard.min=500\ndelay.descard.max=4000\ndelay.pause.samples.min=3",
         {3000, 6000, -500, 9000, 10}},
        {"delay.buf.min=100\ndelay.buf.max=1000\ndelay.pause.samples.min=20", {100, 1000, -300, 1100, 20}},
        {"delay.buf.min=2000000000", {2'000'000'000, 4'000'000'000, -6'000'000'000, 6'000'000'000, 10}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(media_flow_delay(media_params_create(text)).limits(), expected) << text;
    }
}

TEST_F(queue, delay_control_buffers_paces_and_regulates_the_producer_across_the_wrap) {
    const test_source source(graph_, "name=n", h264);
    const test_sink sink(graph_, "name=n\nthread=channel\nflow_ctrl=delay\ndelay.buf.min=500");
    const auto write_frames = [&](uint32_t first, uint32_t end) {
        for (uint32_t frame = first; frame < end; ++frame) source.write(payload, before_wrap + 100 * frame);
    };
    const auto requests = [&](const char* name) { return graph_.events("test_source", name).size(); };

    // Frames 0 to 4 span 400 ms, short of the minimum of 500. Frame 5 completes it, with the first
    // stamp past the wrap; frame 0 then leaves, and the rest wait because the clock stands still.
    write_frames(0, 5);
    EXPECT_TRUE(delivers(sink, 0));
    write_frames(5, 11);
    EXPECT_TRUE(delivers(sink, 1));
    EXPECT_EQ(requests("ctrl.pause"), 0u);
    write_frames(11, 17);
    EXPECT_TRUE(graph_.wait_for_event("test_source", "ctrl.pause"));

    // At 699 frame 6 is the last one out and ten are left. At 700 frame 7 follows, nine are left,
    // and the producer is told to play.
    clock_.advance_ms(699);
    EXPECT_TRUE(delivers(sink, 7));
    EXPECT_EQ(requests("ctrl.play"), 0u);
    clock_.advance_ms(1);
    EXPECT_TRUE(delivers(sink, 8));
    EXPECT_TRUE(graph_.wait_for_event("test_source", "ctrl.play"));
    EXPECT_EQ(requests("ctrl.pause"), 1u);

    // A jump drops what is queued, and playing starts afresh from the new time stamps.
    write_frames(1000, 1001);
    EXPECT_EQ(status_of(sink).queue_samples, 1u);
    EXPECT_TRUE(status_of(sink).buffering);
    // Five more frames span 500 ms again, so frame 1000 leaves without any move of the clock.
    write_frames(1001, 1006);
    EXPECT_TRUE(delivers(sink, 9));
    EXPECT_EQ(sink.samples().back()->time_stamp, before_wrap + 100'000);
}

TEST_F(queue, a_paused_producer_is_told_to_play_when_the_queue_no_longer_takes_its_samples) {
    const std::pair<const char*, std::function<void(const test_source&, const test_sink&)>> endings[] = {
        {"unlink",
         [](auto& source, auto& sink) {
             media_stream_unlink(source.ostream(), *sink.channel().istreams().at(0), nullptr);
         }},
        {"input destroyed",
         [](auto&, auto& sink) { media_istream_destroy(*sink.channel().istreams().at(0), nullptr); }},
        {"receiver destroyed", [](auto&, auto& sink) { media_channel_destroy(sink.channel(), nullptr); }},
    };
    // The log keeps the events of earlier rounds, so round n waits for the nth pause and the nth
    // play.
    size_t rounds = 0;
    for (const auto& [ending, end] : endings) {
        for (const char* thread : {"channel", "istream"}) {
            ++rounds;
            const test_source source(graph_, "name=n", h264);
            const test_sink sink(graph_, std::string("name=n\nflow_ctrl=delay\ndelay.buf.min=500\nthread=") + thread);
            // The clock stands still, so the queue cannot drain by playing, and the play request
            // has to come from the ending.
            for (uint32_t frame = 0; frame < 17; ++frame) source.write(payload, 100 * frame);
            ASSERT_TRUE(graph_.wait_for_event("test_source", "ctrl.pause", rounds));
            end(source, sink);
            EXPECT_TRUE(graph_.wait_for_event("test_source", "ctrl.play", rounds)) << ending << ", " << thread;
        }
    }
}

TEST_F(queue, a_jump_that_comes_while_the_last_sample_is_being_delivered_does_not_freeze_playback) {
    const test_source source(graph_, "name=n", pcm);
    std::atomic<int> received = 0;
    graph_.add_class({"probe", "pack:audio/*", "", {}, [&](auto&, auto&, auto&, auto&) {
                          // This write runs on the receiver's own worker, inside the delivery. It
                          // comes before the increment, so the new sample is queued before the
                          // test sees 1 and moves the clock.
                          if (received == 0) source.write(payload, 3'600'000);
                          return ++received, 0;
                      }});
    const auto probe = graph_.create("probe", "name=n\nthread=channel\nflow_ctrl=delay\ndelay.buf.min=500");
    source.write(payload, 0);
    for (const int count : {1, 2}) {
        clock_.advance_ms(500);
        EXPECT_TRUE(wait_until([&] { return received == count; }));
    }
    media_channel_destroy(*probe, nullptr);
}

TEST_F(queue, the_receiver_may_be_destroyed_while_its_worker_sends_pause) {
    media_ref<media_channel> receiver;
    graph_.add_class({"hostile", "", "pack:video/*", [&](auto&, const ctx_event& event) {
                          return event.sub == "pause" ? media_channel_destroy(*receiver, &event) : 0;
                      }});
    const test_sink sink(graph_, "name=n\nthread=channel\nflow_ctrl=delay\ndelay.buf.min=500");
    // Set before the producer exists, because its handler uses this reference at the first pause.
    receiver = media_ref(&sink.channel());
    const auto out = media_ostream_create(*graph_.create("hostile", "name=n"), h264, nullptr, nullptr);
    for (uint32_t time = 0; time < 2000; time += 100) {
        const auto sample = media_sample_create(out->type(), payload);
        sample->time_stamp = time;
        media_sample_write(*out, *sample, nullptr);
    }
    EXPECT_TRUE(graph_.wait_for_event("test_sink", "destroy"));
    media_module_destroy(graph_.module());
    // With the clock at rest, no sample after the first becomes due.
    EXPECT_LE(sink.samples().size(), 1u);
}

}  // namespace
}  // namespace jme::test

// Engines and channels that end at the worst moment.
#include <gmock/gmock.h>

#include <future>
#include <latch>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "fake_network.h"
#include "footprint.h"
#include "jcore/text/string_ex.h"

namespace jme::test {
namespace {

// Destroys engines and channels while callbacks, other threads or other engines are still at work,
// and checks the codes that later calls get. Every test but the one on the engine limit takes a
// footprint before its engines start and compares it when they have left scope, which is why the
// bodies sit in loops or blocks of their own. Latches, futures and wait_until bring about the
// critical moment instead of fixed delays. What a callback refers to is declared before the
// engine, so that it outlives the last call.
constexpr char queued_destination[] = R"({url: "data://", thread: "istream"})";

TEST(engine, the_last_takes_everything_with_it_and_a_new_one_starts) {
    const std::string host =
        format("{module: {rtmp: {net: {port: %u}}, rtsp: {net: {port: %u}}, rtdp: {proxy: {local: 1, port: %u}}}}",
               free_port(), free_port(), free_port());
    const footprint before;
    // The second round begins when both engines of the first have gone, so it shows that an engine
    // can start again in a process whose last one has ended.
    for (int round = 0; round < 2; ++round) {
        test_engine first({.host = host});
        test_engine second;
        const live_feed camera(*first, first.create(raw_source, queued_destination));
        ASSERT_TRUE(wait_until([&] { return first.canvas_count() > 0; }));
        // The fake_network is a temporary: its references to the graph and the factory are dropped
        // before the engine is destroyed below. The name is the same in both rounds, so the
        // numbers in it have to start afresh.
        EXPECT_EQ(fake_network().group("chl.1.1024").size(), 4u);

        EXPECT_EQ(mec_destroy(*first), 0);
        // The handle still refers to an object after the first mec_destroy, so later calls are
        // answered with a code. Only the first call returns 0.
        EXPECT_EQ(mec_destroy(*first), mec_param_invalid);
        EXPECT_EQ(mec_chl_create(*first, "{}"), mec_param_invalid);
        EXPECT_EQ(mec_chl_destroy(*first, 1024), mec_param_invalid);
        EXPECT_EQ(first.ctrl(0, "pic.query").code, "param.invalid");
        // The other engine has to go on working after its neighbour's end, so it gets a channel
        // only now.
        second.create(raw_source, raw_destination);
    }
    before.expect_nothing_left();
}

TEST(engine, sixteen_can_start_at_once_and_no_more) {
    std::vector<std::future<mec_handle>> starting;
    starting.reserve(17);
    // The launch policy forces a thread for each call; by default a call could be deferred until
    // get() and the engines would start one after another.
    for (int i = 0; i < 17; ++i) starting.push_back(std::async(std::launch::async, [] { return mec_create({}); }));
    std::vector<mec_handle> engines;
    for (auto& start : starting) {
        // The one refused start yields a null handle. The others are kept in the vector, so that
        // no place becomes free before the count is checked.
        if (mec_handle engine = start.get()) engines.push_back(std::move(engine));
    }
    ASSERT_EQ(engines.size(), 16u);
    for (const mec_handle& engine : engines) EXPECT_EQ(mec_chl_create(*engine, "{src: [{url: 'data://'}]}"), 1024);
}

TEST(engine, ends_from_inside_each_kind_of_callback) {
    const coded_clip clip({.seconds = 0.4});
    const footprint before;
    const struct {
        const char* callback;
        bool coded;
    } cases[] = {{"link linked", false},   {"link active", false},   {"video yuv/420p", false}, {"audio pcm", false},
                 {"ctrl idr", true},       {"video h264/nal", true}, {"audio aac/adts", true},  {"notify create", true},
                 {"notify destroy", true}, {"close ", true}};
    // Ten callbacks, three thread settings and two things to destroy make 60 engines, one after
    // another.
    for (const auto& c : cases) {
        for (const char* thread : {"", "istream", "module"}) {
            for (const bool whole_engine : {false, true}) {
                SCOPED_TRACE(format("%s, thread '%s', engine %d", c.callback, thread, whole_engine));
                std::atomic<bool> begun = false, ended = false;
                const auto strike = [&](mec& self, std::string_view kind, std::string_view detail) {
                    // Matches type and detail joined by a blank, so an event "link" with code
                    // "linked" is "link linked", and "close " ends in a blank because its code is
                    // empty. The exchange lets only the first match strike: later or nested
                    // callbacks of the same kind return here.
                    if (std::string(kind) + ' ' + std::string(detail) != c.callback || begun.exchange(true)) return;
                    whole_engine ? mec_destroy(self) : mec_chl_destroy(self, 1024);
                    // Set after the destroying call has returned, so the wait below also proves
                    // that the call does not block inside the callback.
                    ended = true;
                };
                test_engine engine(
                    {.page = serve_all,
                     .on_event = [&](mec& self, const mec_event& e) { strike(self, e.type, e.code); },
                     .on_pack = [&](mec& self, const mec_pack& p) { strike(self, p.format.major, p.format.sub); }});
                fake_network network;
                const int32_t id = engine.create(
                    c.coded ? coded_source : raw_source,
                    format("{url: 'data://', thread: '%s', type: '%s'}", thread, c.coded ? "video/h264,audio/aac" : ""),
                    "name: '/live/cam'");
                if (c.coded) {
                    mec_pack bare = clip.video_pack(id, 1);
                    // A frame without parameter sets, written before the feed starts, serves the
                    // "ctrl idr" case.
                    bare.format.sps = bare.format.pps = {};
                    mec_write(*engine, bare);
                }
                const live_feed feed = c.coded ? live_feed(*engine, id, clip) : live_feed(*engine, id);
                if (const std::string_view wanted = c.callback; wanted.starts_with("notify") || wanted == "close ") {
                    // These cases need a client that comes and goes. The connection may be
                    // refused, as the callback it sets off can already have destroyed the channel
                    // or the engine.
                    if (const auto viewer = network.connect("viewer", "fake://h/live/cam")) {
                        media_channel_destroy(*viewer, nullptr);
                    }
                }
                ASSERT_TRUE(wait_until([&] { return ended.load(); }));
                // The two codes tell the cases apart: after the end of a channel the engine still
                // answers, but no longer knows the id.
                EXPECT_EQ(engine.ctrl(id, "query").status, whole_engine ? mec_param_invalid : mec_chl_id_unknown);
            }
        }
    }
    before.expect_nothing_left();
}

TEST(engine, is_replaced_from_inside_its_own_callback) {
    const footprint before;
    {
        std::promise<mec_handle> successor;
        test_engine engine({.on_pack = [&](mec& self, const mec_pack&) {
            // Only the first mec_destroy returns 0, so the promise is set once even if further
            // packs arrive; a second set_value would throw.
            if (mec_destroy(self) == 0) successor.set_value(mec_create({}));
        }});
        const live_feed camera(*engine, engine.create(raw_source, queued_destination));
        EXPECT_EQ(mec_chl_create(*successor.get_future().get(), "{src: [{url: 'data://'}]}"), 1024);
    }
    before.expect_nothing_left();
}

TEST(engine, two_callbacks_destroy_each_others_channel) {
    const footprint before;
    {
        std::latch both_inside(2);
        std::atomic<int> done = 0;
        test_engine engine({.on_pack = [&](mec& self, const mec_pack& pack) {
            // Neither callback goes on until both are inside, so each channel is destroyed while
            // its callback runs. Were mec_chl_destroy to wait for that callback, the two would
            // wait for each other for good.
            both_inside.arrive_and_wait();
            // The ids are 1024 and 1025, which differ in the lowest bit only: 1024 ^ 1 is 1025 and
            // 1025 ^ 1 is 1024.
            EXPECT_EQ(mec_chl_destroy(self, pack.chl_id ^ 1), 0);
            ++done;
        }});
        const byte_vector frame = hex("fff1 6040 011f fc 00");
        for (int i = 0; i < 2; ++i) {
            const int32_t id = engine.create(coded_source, "{url: 'data://', type: 'audio/aac', thread: 'istream'}");
            // One frame for each channel: a third arrival would take the latch below zero, which
            // std::latch does not allow.
            mec_write(*engine, {.chl_id = id, .format = {.major = "audio", .sub = "aac/adts"}, .data = frame});
        }
        ASSERT_TRUE(wait_until([&] { return done == 2; }));
    }
    before.expect_nothing_left();
}

TEST(engine, is_not_held_up_by_a_callback_that_blocks) {
    const footprint before;
    {
        std::latch inside(1), released(1);
        test_engine engine({.on_pack = [&](mec&, const mec_pack&) {
            inside.count_down();
            released.wait();
        }});
        const byte_vector picture = flat_picture(320, 180, 1);
        // The queued destination matters: if the callback ran inside mec_write, the write would
        // not return and released would never be counted down.
        mec_write(*engine, picture_pack(engine.create(raw_source, queued_destination), picture, 320, 180));
        inside.wait();
        // The callback is still blocked here, so the call must return without waiting for it.
        EXPECT_EQ(mec_destroy(*engine), 0);
        released.count_down();
    }
    before.expect_nothing_left();
}

TEST(engine, ends_while_other_threads_capture_connect_and_ask) {
    const footprint before;
    const byte_vector picture = moving_picture(96, 64, 0);
    const byte_vector sound = tone(512);
    for (int round = 0; round < 8; ++round) {
        test_engine engine({.page = serve_all});
        // Not destroyed until the round ends, so one engine still runs while the viewer thread
        // goes on connecting after mec_destroy(*engine).
        test_engine keeps_the_plug_ins_for_the_clients;
        fake_network network;
        std::atomic<int32_t> id = 1024;
        std::atomic<bool> running = true;
        std::atomic<int> writes = 0;
        // Declared after the data that the steps use, and so destroyed before it.
        std::vector<jthread> threads;
        const auto repeat = [&](auto step) {
            // step is copied, because the parameter is gone once repeat returns, while running is
            // shared by reference as the common stop signal.
            threads.push_back(jthread_create([&running, step] {
                while (running) step();
            }));
        };
        for (int i = 0; i < 2; ++i) repeat([&] { mec_write(*engine, picture_pack(id, picture, 96, 64)); });
        repeat([&] { writes += mec_write(*engine, pcm_pack(id, sound)) == 0; });
        repeat([&] {
            mec_ctrl(*engine, id, "query");
            // Widths run through the even numbers from 64 to 78: with 11 writes, 11 % 8 * 2 is 6
            // and the width 70.
            mec_ctrl(*engine, 0, "canvas.resize", format("{width: %d, height: 64}", 64 + writes % 8 * 2));
        });
        // Has to come before the thread below, whose connect relies on finding the class.
        network.add_class({"raw_viewer", "pack:video/yuv/420p,audio/pcm", "fake:video/*"});
        repeat([&] {
            if (auto viewer = network.connect("raw_viewer", "fake://h/live/cam")) {
                media_channel_destroy(*viewer, nullptr);
            }
        });
        engine.ctrl(0, "debug.printf_ex.level.set", "{level: 0}");
        for (int i = 0; i < 4; ++i) {
            // The threads go on using the old id until the new one is stored, so calls on a
            // destroyed channel are part of the test.
            if (i > 0) engine.destroy(id);
            id = engine.create("{url: 'data://', cam: {width: 64, height: 48, fps: 60, position: 'fit'}}",
                               i % 2 ? raw_destination : queued_destination, "keep: 1, name: '/live/cam'");
            const int seen = writes;
            // Waits for three more accepted blocks of sound, from 10 to 13 for example, as proof
            // that the new channel works. Refused writes do not count.
            EXPECT_TRUE(wait_until([&] { return writes > seen + 2; }));
        }
        // All five threads are still calling the engine at this point; they are told to stop only
        // afterwards.
        EXPECT_EQ(mec_destroy(*engine), 0);
        running = false;
    }
    before.expect_nothing_left();
}

TEST(engine, the_last_ends_in_the_middle_of_requests) {
    const footprint before;
    for (int round = 0; round < 30; ++round) {
        test_engine engine;
        std::atomic<int> made = 0;
        const jthread page = jthread_create([&] {
            // Ends only when mec_chl_create reports the destroyed engine, so it is mec_destroy
            // below that stops the thread.
            for (int32_t id = 0; id != mec_param_invalid; ++made) {
                id = mec_chl_create(*engine, "{src: [{url: 'data://'}], dst: [{url: 'data://'}]}");
                mec_chl_destroy(*engine, id);
            }
        });
        EXPECT_TRUE(wait_until([&] { return made > 0; }));
        mec_destroy(*engine);
    }
    before.expect_nothing_left();
}

}  // namespace
}  // namespace jme::test

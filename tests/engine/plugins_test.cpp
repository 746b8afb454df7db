// The engine over the real plug-ins, whose own threads then run its callbacks.
#include <gtest/gtest.h>

#include <map>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "footprint.h"
#include "jcore/text/string_ex.h"
#include "jmec/factory_table.h"
#include "jmec/mec_module.h"
#include "platforms/api/socket.h"
#include "support/name_server.h"
#include "support/support.h"

namespace jme::test {
namespace {

TEST(plugins, the_engine_creates_every_factory_and_finds_every_class_it_uses) {
    const std::vector<std::string_view> factories = {"fmea.a",        "h264.a",  "faacx.a",    "fflv.a",
                                                     "fnellymoser.a", "frtmp.a", "frtsp.a",    "frtdp.a",
                                                     "fjutp.a",       "fmp4.a",  "fh264file.a"};
    std::vector<std::string_view> built;
    for (const factory_row& row : factory_table()) built.push_back(row.file);
    EXPECT_EQ(built, factories);

    // The classes that the engine creates by name, by the factory that registers them.
    const std::map<std::string_view, std::vector<std::string_view>> classes = {
        {"fmea",
         {"aud_capture", "aud_aac_capture", "aud_play", "aud_aac_play", "vid_capture", "vid_h264_capture", "vid_play",
          "vid_h264_play"}},
        {"h264", {"h264_decode", "h264_encode"}},
        {"faacx", {"aac_decode", "aac_encode"}},
        {"fflv", {"flv_decode"}},
        {"fnellymoser", {"nellymoser_decode"}},
        {"frtmp", {"rtmp_client_publish", "rtmp_client_play"}},
        {"frtsp", {"rtsp_client_record", "rtsp_client_play"}},
        {"frtdp", {"rtdp_recv", "rtdp_send"}},
        {"fjutp", {"jutp_recv", "jutp_send"}},
        {"fmp4", {"mp4_read", "mp4_write"}},
        {"fh264file", {"h264file_read", "h264file_write"}},
    };
    test_engine engine;
    const engine_lock lock;
    for (const auto& [factory, names] : classes) {
        for (const std::string_view name : names) {
            const auto found = mec_module::instance().find_class(name);
            ASSERT_TRUE(found) << name;
            EXPECT_EQ(found->factory().name, factory) << name;
        }
    }
}

// With a name server that never answers, each call once took 10 s and then failed.
TEST(plugins, a_server_name_is_looked_up_without_the_page_waiting_and_one_not_found_closes_the_channel) {
    const test_name_server names({}, {.deadline_ms = 500, .max_threads = 8});
    test_engine engine;
    size_t held = 0;
    for (const std::string scheme : {"rtmp", "rtsp", "rtdp", "jutp"}) {
        const auto play = [&](const std::string& host) {
            return engine.create(stream_of(scheme + "://" + host + ":1/live/cam"), coded_destination);
        };
        const auto asked = std::chrono::steady_clock::now();
        const int32_t stalled = play("stalled." + scheme + ".example");
        const int32_t unknown = play("camera.invalid");
        const int32_t dropped = play("dropped." + scheme + ".example");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << scheme;
        ASSERT_TRUE(stalled > 0 && unknown > 0 && dropped > 0) << scheme;

        ASSERT_TRUE(wait_until([&] { return names.held() == held + 2; })) << scheme;
        held = names.held();
        engine.destroy(dropped);
        EXPECT_EQ(engine.wait_for_event("close", {}, unknown).code, "network.connect.failed") << scheme;
        EXPECT_EQ(engine.wait_for_event("close", {}, stalled).code, "network.connect.failed") << scheme;
        EXPECT_TRUE(engine.events("close", {}, dropped).empty()) << scheme;
    }
}

TEST(plugins, the_last_engine_ends_from_the_threads_of_servers_and_players) {
    const temp_dir scratch;
    make_clip(scratch / "clip.mp4", {.seconds = 0.5});
    const uint16_t rtmp = free_port();
    const uint16_t rtsp = free_port();
    const std::string host = format("{module: {rtmp: {net: {port: %u}}, rtsp: {net: {port: %u}}}}", rtmp, rtsp);
    const std::string rtmp_url = format("rtmp://127.0.0.1:%u/live/", rtmp);
    const std::string rtsp_url = format("rtsp://127.0.0.1:%u/live/", rtsp);
    const std::string file_url = "file://" + scratch / "clip.mp4";
    const struct {
        std::string url, callback;
    } cases[] = {
        {rtmp_url + "cam", "notify"}, {rtmp_url + "cam", "video"}, {rtmp_url + "nobody", "close"},
        {rtsp_url + "cam", "notify"}, {rtsp_url + "cam", "video"}, {rtsp_url + "nobody", "close"},
        {file_url, "notify"},         {file_url, "video"},
    };
    const footprint before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + ' ' + c.callback);
        std::atomic<bool> ended = false;
        const auto strike = [&](mec& self, std::string_view callback) {
            if (callback == c.callback && mec_destroy(self) == 0) ended = true;
        };
        test_engine engine({.host = host,
                            .page = "{vhosts: [{name: '/live'}]}",
                            .on_event = [&](mec& self, const mec_event& event) { strike(self, event.type); },
                            .on_pack = [&](mec& self, const mec_pack& pack) { strike(self, pack.format.major); }});
        const int32_t served = engine.create(raw_source, "", "keep: 1, name: '/live/cam'");
        const clip_options small{.width = 64, .height = 48};
        const live_feed camera(*engine, served, small);
        ASSERT_TRUE(wait_until([&] { return engine.query(served, "video_frames") > 2; }));

        mec_chl_create(*engine, "{src: [" + stream_of(c.url) + "], dst: [{url: 'data://'}]}");
        ASSERT_TRUE(wait_until([&] { return ended.load(); }));
    }
    before.expect_nothing_left();
}

/// A start that fails before it reaches the plug-ins has no reason of theirs, though an earlier start had one.
TEST(plugins, a_start_is_given_only_the_reason_of_its_own_failure) {
    os::socket holder(os::socket_type::tcp);
    ASSERT_TRUE(holder.bind({any_ip, 0}) && holder.listen(1));
    const uint16_t port = holder.local_endpoint()->port;
    const std::string taken = format("{module: {rtmp: {net: {port: %u}}}}", port);
    // A canvas 1,920 pixels wide and 1,024 times as wide as high is not two rows high.
    const std::string flat = "{canvas: {width: 1920, aspect_tatio: 1024}}";
    const struct {
        std::string host, reason;
    } starts[] = {
        {taken, format("the RTMP server cannot listen on TCP port %u", port)},
        {flat, ""},
        {taken, format("the RTMP server cannot listen on TCP port %u", port)},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.host);
        std::string failure;
        EXPECT_FALSE(mec_create({.json = start.host}, {}, &failure));
        EXPECT_EQ(start.reason.empty() ? failure : failure.substr(0, start.reason.size()), start.reason);
    }
}

}  // namespace
}  // namespace jme::test

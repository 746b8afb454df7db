// What the page sends: settings, channel requests and methods.
#include <gmock/gmock.h>

#include <filesystem>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "fake_network.h"
#include "jcore/time/tick.h"
#include "jmec/factory_table.h"
#include "jmec/frame_gate.h"
#include "jmec/mec_module.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST(settings, default_when_the_text_is_no_json) {
    const engine_settings settings = param_for_engine_create("{canvas: {", "");
    EXPECT_EQ(settings.canvas_type, "bgr/24");
    EXPECT_EQ(settings.canvas_fps, 25);
    EXPECT_TRUE(settings.canvas.padding.origin);
    EXPECT_TRUE(settings.has_speaker && settings.speaker_thread);
    EXPECT_EQ(module_parameter_text(settings.module),
              "rtdp.send.uniform=1\njutp.send.uniform=1\nrtmp.net.port=0\nrtsp.net.port=0\n"
              "rtdp.proxy.local=0\nrtdp.proxy.port=0\njutp.proxy.local=0\njutp.proxy.port=0");
}

TEST(settings, are_clamped_and_come_from_the_side_that_owns_them) {
    const char* both = R"({canvas: {type: "YUV/420P", fps: 100, width: 8, height: "4000", aspect_tatio: 5000.5,
                                    padding: {origin: -3, align: 9999}},
                           module: {rtmp: {net: {port: 70000}, video: {init_kbps: 500, max_kbps: -1}},
                                    jutp: {proxy: {local: 5, port: 9}, video: {min_kbps: 100}},
                                    rtsp: {net: {max_counts: 200, udp_min: 9000, udp_max: "99999"}}},
                           vhosts: [{type: "in"}, {name: "/a"}], container: {url: "c:\\page"}})";
    const engine_settings host = param_for_engine_create(both, "{}");
    EXPECT_EQ(host.canvas_type, "bgr/24");
    EXPECT_EQ(std::tuple(host.canvas.width, host.canvas.height, host.canvas.aspect_tatio, host.canvas.padding.align),
              std::tuple(16, 1280, 1024.0, 1024));
    EXPECT_FALSE(host.canvas.padding.origin);
    EXPECT_EQ(host.url, "c:/page");
    EXPECT_THAT(module_parameter_text(host.module), HasSubstr("rtmp.net.port=65535\n"));
    EXPECT_THAT(module_parameter_text(host.module), HasSubstr("jutp.proxy.local=1\njutp.proxy.port=9"));
    EXPECT_THAT(module_parameter_text(host.module),
                HasSubstr("\nrtsp.net.max_counts=200\nrtsp.net.udp_min=9000\nrtsp.net.udp_max=65535"));
    // A sender's rates, as the plug-ins read them.
    EXPECT_THAT(module_parameter_text(host.module), HasSubstr("\nrtmp.video.init_kbps=500\njutp.video.min_kbps=100"));
    EXPECT_THAT(module_parameter_text(host.module), Not(HasSubstr("max_kbps")));
    EXPECT_EQ(host.canvas_fps, 25);
    EXPECT_TRUE(host.vhosts.empty());

    const engine_settings page = param_for_engine_create("{}", both);
    EXPECT_EQ(page.module.rtmp_port, 0);
    EXPECT_EQ(page.canvas_fps, 60);
    ASSERT_EQ(page.vhosts.size(), 1u);
    EXPECT_EQ(page.vhosts[0].type, "out");
}

TEST(settings, peer_ids_reach_the_plug_ins_whole_and_add_no_lines) {
    module_settings module;
    module.rtdp.id = "a\nrtsp.net.port=1\\n ";
    module.jutp.id = std::string(2000, ' ');
    const media_params read = media_params_create(module_parameter_text(module));
    EXPECT_EQ(read.size(), 10u);
    EXPECT_EQ(media_params_get(read, "rtdp.id"), module.rtdp.id);
    EXPECT_EQ(media_params_get(read, "jutp.id"), module.jutp.id);
}

TEST(request, streams_have_types_and_a_camera) {
    const chl_params params = param_for_chl_create(R"({
        src: [{url: "DATA://", type: "video/h264;;audio", cam: {width: 321, height: 9, position: "FILL"}}],
        dst: [{type: "video"}, {url: "x"}], trans: [{thread: "istream"}]})");
    ASSERT_EQ(std::tuple(params.sources.size(), params.destinations.size(), params.converters.size()),
              std::tuple(1u, 1u, 1u));
    EXPECT_THAT(params.sources[0].types, ElementsAre("video/h264", "audio"));
    const cam_settings cam = params.sources[0].cam;
    EXPECT_EQ(std::tuple(cam.width, cam.height, cam.fps, cam.position), std::tuple(320, 16, 10, jcanvas_layout::fill));
    EXPECT_TRUE(params.destinations[0].carries("audio"));
    EXPECT_FALSE(params.destinations[0].names("audio/aac"));
    EXPECT_EQ(params.destinations[0].seg_duration, 300);
}

TEST(request, a_camera_size_beyond_every_range_is_clamped_and_never_wraps) {
    const std::pair<const char*, int32_t> cases[] = {
        {"4294967616", 1920}, {"18446744073709551936", 1920}, {"-4294966976", 16}, {"99999", 1920}, {"6.4e2", 640},
    };
    for (const auto& [width, expected] : cases) {
        const chl_params params =
            param_for_chl_create(std::string(R"({src: [{url: "data://", cam: {width: )") + width + "}}]}");
        ASSERT_EQ(params.sources.size(), 1u) << width;
        EXPECT_EQ(params.sources[0].cam.width, expected) << width;
    }
}

TEST(request, names_each_stream_with_keys_that_nothing_reads_once) {
    testing::internal::CaptureStdout();
    const chl_params params = param_for_chl_create(R"({
        src: [{URL: "rtsp://h/a", urll: 1, cam: {width: 320}}, {url: "data://", type: "video"}],
        dst: [{url: "data://", Type: "audio"}], trans: [{thread: "istream", flow: 1}]})");
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(params.sources.size(), 1u);
    EXPECT_THAT(said, HasSubstr("streams have unknown keys: src[0] [URL,urll], dst[0] [Type], trans[0] [flow]."));
    EXPECT_THAT(said, Not(HasSubstr("src[1] [")));
    size_t lines = 0;
    for (size_t at = said.find("unknown keys"); at != std::string::npos; at = said.find("unknown keys", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST(request, is_logged_without_its_passwords) {
    for (const char* request :
         {R"({src: [{url: "rtsp://me:secret@host/a"}]})", R"({src: [{url: "rtsp:\/\/me:secret@host/a"}]})",
          R"({url: "rtsp://me:secret@host)", R"({src: [{url: "rtsp://host/a", user: "me", password: "secret"}]})"}) {
        EXPECT_THAT(loggable_json(request), Not(HasSubstr("secret")));
    }
}

TEST(request, options_become_the_parameters_of_the_members) {
    test_engine engine;
    fake_network network;
    engine.create("", R"({url: "data://", type: "audio", thread: "channel", flow_ctrl: "jitter", pause: 7,
                          jitter: {min: 1, max: 2, range: 4}, delay: {buf: {min: 5}}, bitrates: {init: 8},
                          end: {exit: 1}, fps: 30})");
    const auto members = network.group("chl.1.1024");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]->channel_class().name(), "aud_play");
    std::vector<std::string> given;
    for (const media_param& param : members[0]->params.pairs()) {
        if (param.key != "channel.ctl.data") given.push_back(param.key + '=' + param.value);
    }
    EXPECT_THAT(given, testing::UnorderedElementsAre("name=chl.1.1024", "thread=channel", "flow_ctrl=jitter", "pause=1",
                                                     "jitter.min=1", "jitter.max=2", "delay.buf.min=5",
                                                     "video.init_kbps=8", "end.exit=1", "fps=30"));
}

TEST(request, a_url_selects_the_class) {
    test_engine engine;
    fake_network network;
    // Stand-ins for the plug-ins that this build lacks; the real ones are found first.
    for (const char* name :
         {"rtmp_client_publish", "rtmp_client_play", "rtsp_client_record", "rtsp_client_play", "rtdp_send", "rtdp_recv",
          "jutp_send", "jutp_recv", "mp4_write", "mp4_read", "h264file_write", "h264file_read"}) {
        network.add_class({name});
    }
    const struct {
        const char *url, *sender, *receiver;
    } cases[] = {
        {"RTMP://h/a", "rtmp_client_publish", "rtmp_client_play"},
        {"rtsp://h/a.264", "rtsp_client_record", "rtsp_client_play"},
        {"trtsp://h/a", "rtsp_client_record", "rtsp_client_play"},
        {"jutp://h/a", "jutp_send", "jutp_recv"},
        {"file://a.H264", "h264file_write", "h264file_read"},
        {"file://a.264", "h264file_write", "h264file_read"},
        {"file://a.mp4", "mp4_write", "mp4_read"},
        {"http://h/a.mp4", "rtdp_send", "rtdp_recv"},
        {"x", "rtdp_send", "rtdp_recv"},
    };
    const engine_lock lock;
    for (const auto& c : cases) {
        EXPECT_EQ(mec_module::instance().get_trans_class(stream_role::destination, c.url)->name(), c.sender) << c.url;
        EXPECT_EQ(mec_module::instance().get_trans_class(stream_role::source, c.url)->name(), c.receiver) << c.url;
    }
}

TEST(request, every_class_that_it_uses_is_in_the_plug_in_that_should_register_it) {
    const media_ref<media_module> built = media_module_create();
    std::vector<media_ref<media_factory>> plugins;
    for (const factory_row& row : factory_table())
        plugins.push_back(media_factory_create(*built, row.file, row.entry, nullptr));
    ASSERT_THAT(plugins, testing::Each(testing::NotNull()));
    EXPECT_EQ(missing_engine_class(*built, plugins), std::nullopt);
    media_module_destroy(*built);

    const struct {
        std::vector<std::pair<const char*, std::vector<const char*>>> factories;  // and their classes
        std::optional<std::string> missing;
    } cases[] = {
        {{{"fmea.a", {"vid_capture"}}}, "aud_capture in fmea.a"},
        {{{"fake.a", {"rtmp_client_publish", "rtmp_client_play"}}, {"frtmp.a", {}}}, "rtmp_client_publish in frtmp.a"},
        {{{"fake.a", {"aud_capture"}}}, std::nullopt},
        {{{"faacx.a", {"aac_decode"}}}, std::nullopt},
        {{{"faacx.a", {"aac_encode"}}}, "aac_decode in faacx.a"},
    };
    for (const auto& c : cases) {
        const media_ref<media_module> graph = media_module_create();
        std::vector<media_ref<media_factory>> factories;
        for (const auto& [file, classes] : c.factories) {
            factories.push_back(media_factory_create(
                *graph, file, [](auto&, auto&) { return 0; }, nullptr));
            for (const char* name : classes) {
                ASSERT_TRUE(media_channel_class_create(
                    *factories.back(), {name, "", "", [](media_channel&, const ctx_event&) { return 0; }}, nullptr));
            }
        }
        EXPECT_EQ(missing_engine_class(*graph, factories), c.missing);
        media_module_destroy(*graph);
    }
}

TEST(request, a_malformed_one_is_refused_and_leaves_nothing) {
    test_engine engine;
    EXPECT_EQ(mec_chl_create(*engine, ""), mec_param_invalid);
    for (const char* request :
         {"{", "7", "{}", "{src: [], dst: []}", "{src: 5}", "{src: [{type: 'video'}, 3, []]}",
          "{src: [{url: 'data://', type: 'text'}]}", "{dst: [{url: 'data://'}], src: [{url: 'rtmp:'}]}",
          "{dst: {a: {url: 'data://'}}, src: {b: {url: 'data://', type: 'video'}}}"}) {
        EXPECT_EQ(mec_chl_create(*engine, request), mec_chl_create_failed) << request;
    }
    // One request holds the caller's thread while it is made, so it may ask for only so much.
    std::string crowded = "{dst: [{url: 'data://'}], src: [{url: 'data://', type: 'video'}";
    for (size_t i = 0; i < mec_max_request_streams; ++i) crowded += ", {url: 'data://', type: 'video'}";
    EXPECT_EQ(mec_chl_create(*engine, crowded + "]}"), mec_chl_create_failed);
    EXPECT_EQ(mec_chl_destroy(*engine, 1024), mec_chl_id_unknown);
    EXPECT_TRUE(wait_until([] { return media_kind_census(media_kind::channel).live == 0; }));
    EXPECT_TRUE(engine.events().empty());
}

TEST(request, ids_grow_and_the_seventeenth_channel_is_refused) {
    test_engine engine;
    for (int32_t id = 1024; id < 1040; ++id) ASSERT_EQ(engine.create(raw_source, ""), id);
    EXPECT_EQ(mec_chl_create(*engine, "{src: [{url: 'data://'}]}"), mec_chl_create_failed);
    engine.destroy(1039);
    EXPECT_EQ(engine.create(raw_source, ""), 1040);
    EXPECT_TRUE(engine.events("close").empty());
}

TEST(method, answers_with_its_code) {
    test_engine engine({.host = "{canvas: {type: 'none'}}"});
    const int32_t source = engine.create(raw_source, "");
    const int32_t sink = engine.create("", raw_destination);
    const struct {
        int32_t chl_id;
        const char *method, *params;
        int32_t status;
        const char* code;
    } cases[] = {
        {0, "", "", -1, "param.invalid"},
        {5, "nonsense", "", -2, "chl.id.unknown"},
        {0, "query", "", -3, "chl.id.missing"},
        {0, "speaker.volume", "{value: 1}", -3, "chl.id.missing"},
        {0, "speaker.mute", "", -3, "chl.id.missing"},
        {0, "seek", "", -3, "chl.id.missing"},
        {sink, "play", "", -3, "chl.id.missing"},
        {0, "set", "", -4, "set.failed"},
        {0, "canvas.resize", "{width: 100}", -5, "canvas.resize.failed"},
        {source, "Query", "", -7, "method.unknown"},
        {source, "set", "{'bg.img': 'a.png'}", -7, "method.unknown"},
        {0, "max", "", -7, "method.unknown"},
        {source, "pause", "not json {", 0, "succeed"},
        {0, "debug.media.dump", "{file: '/no/such/folder/x', size: 1}", 0, "succeed"},
        {0, "debug.printf_ex.level.set", "{module: 'no.such'}", 0, "succeed"},
    };
    for (const auto& c : cases) {
        const page_event answer = engine.ctrl(c.chl_id, c.method, c.params);
        EXPECT_EQ(std::tuple(answer.type, answer.status, answer.code), std::tuple("result", c.status, c.code))
            << c.method;
    }
    EXPECT_EQ(engine.ctrl(source, "set").json, R"({type:"",status:0,code:""})");
    EXPECT_EQ(engine.ctrl(0, "pic.query").json, R"({type:"result",status:0,code:"succeed",data:{}})");
    EXPECT_EQ(engine.ctrl(source, "query").json,
              R"({type:"result",status:0,code:"succeed",chl:{id:1024, type:"",url:""},data:{video_width:320,)"
              "video_height:180,buffering:0,buffer_length:0,buffer_time:0,buffer_percent:0,delay_time:0,video_frames:0,"
              "video_bytes:0,audio_bytes:0,total_bytes:0,played_time:0,played_duration:0,p2ping:0,p2p_total_bytes:0}}");
}

TEST(method, dumps_the_graph_into_a_file_of_its_own_with_each_object_on_one_line) {
    test_engine engine;
    const temp_dir scratch;
    engine.create(coded_source, "", R"(name: "x\ntouch PWNED #\n")");
    const auto dump = [&](const std::string& name) {
        engine.ctrl(0, "debug.media.snapshot", "{args: ['--type', 'all'], file: '" + scratch / name + "'}");
    };
    write_file(scratch / "dump", "longer text that was there before");
    dump("dump");
    const std::string text = read_file(scratch / "dump");
    EXPECT_THAT(text, HasSubstr("]end-----total-matched-counts["));
    EXPECT_THAT(text, HasSubstr(R"(name[x\x0atouch PWNED #\x0a])"));
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', end + 1)) {
        ASSERT_EQ(text[end - 1], '\r') << text;
    }

    // Neither through a link nor through a second name does the page's text reach another file.
    write_file(scratch / "victim", "kept");
    std::filesystem::create_symlink(scratch / "victim", scratch / "symbolic");
    std::filesystem::create_hard_link(scratch / "victim", scratch / "hard");
    for (const char* name : {"symbolic", "hard"}) {
        dump(name);
        EXPECT_EQ(read_file(scratch / "victim"), "kept") << name;
    }
}

TEST(frame_gate, holds_a_fast_source_to_the_rate) {
    // The frames that pass in each of five seconds of a source of 30 a second, across the wrap of the tick.
    const auto per_second = [](frame_gate gate) {
        const uint32_t start = UINT32_MAX - 2500;
        gate.pass(start);
        int passed = 0;
        for (uint32_t frame = 1; frame <= 150; ++frame) passed += gate.pass(start + frame * 1000 / 30);
        return passed / 5.0;
    };
    for (const int fps : {10, 15, 25}) EXPECT_EQ(per_second(frame_gate::for_capture(fps)), fps + 2);
    EXPECT_EQ(per_second(frame_gate::for_drawing(25)), 25);
    EXPECT_EQ(per_second(frame_gate::for_drawing(60)), 30);
    EXPECT_EQ(per_second(frame_gate()), 30);
}

}  // namespace
}  // namespace jme::test

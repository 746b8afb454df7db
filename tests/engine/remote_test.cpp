// Remote clients: who is admitted, how they are joined, and what the page hears of them.
#include <gmock/gmock.h>

#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "fake_network.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia_format/format_blocks.h"
#include "page_kit/page_host.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr char cam_url[] = "fake://host/live/cam";
constexpr char cam_name[] = "name: '/live/cam'";

std::vector<std::string> story(const test_engine& engine) {
    std::vector<std::string> told;
    for (const page_event& event : engine.events()) {
        if (event.type != "link") told.push_back(event.type + ' ' + event.code);
    }
    return told;
}

TEST(vhosts, admit_a_client_only_by_path_and_direction) {
    test_engine engine({.page = R"({vhosts: [{name: "/live/closed", type: "none"}, {name: "/live", type: "all"},
                                             {name: "/up/", type: "in"}, {name: "/down"}]})"});
    fake_network network;
    for (const char* name : {"/live/cam", "/live/a/cam", "/live/closed/cam", "/lively/cam", "/LIVE/cam", "/up/cam",
                             "/down/cam", "/other/cam", "/live"}) {
        engine.create(coded_source, "", "keep: 1, name: '" + std::string(name) + "'");
    }
    const struct {
        const char* url;
        bool publishes, views;
    } cases[] = {
        {"fake://h/live/cam", true, true},
        {"fake://u:p@h:1/live/a/cam?token=a/b", true, true},
        {"fake://h/up/cam", true, false},
        {"fake://h/down/cam", false, true},
        {"fake://h/live/closed/cam", false, false},
        {"fake://h/lively/cam", false, false},
        {"fake://h/LIVE/cam", false, false},
        {"fake://h/other/cam", false, false},
        {"fake://h/other/cam?/live/", false, false},
        {"fake://h/live/../other/cam", false, false},
        {"fake://h/live/nobody", false, false},
        {"fake://h/live/", false, false},
        {"fake://h/live", false, false},
        {"", false, false},
    };
    size_t admitted = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(network.connect("publisher", c.url)), c.publishes) << c.url;
        EXPECT_EQ(static_cast<bool>(network.connect("viewer", c.url)), c.views) << c.url;
        admitted += c.publishes + c.views;
    }
    network.add_class({"reader", "file.fake:video/*", "pack:video/*"});
    EXPECT_FALSE(network.connect("reader", cam_url));

    EXPECT_FALSE(network.connect("viewer", cam_url, "name=/other/cam"));
    EXPECT_FALSE(network.connect("publisher", cam_url, "name=/down/cam"));
    const int32_t token = media_params_get_int(network.group("/other/cam").at(0)->params, "channel.ctl.data");
    EXPECT_FALSE(network.connect("viewer", "fake://h/other/cam", "channel.ctl.data=" + std::to_string(token)));
    EXPECT_EQ(engine.events().size(), admitted);
}

std::string page_at(const char* url) {
    return format(R"({canvas: {type: "yuv/420p"}, container: {url: "%s"}})", url);
}

TEST(vhosts, the_youngest_engine_that_admits_and_has_the_channel_takes_the_client) {
    test_engine older({.host = page_at("http://a.example/one.html"), .page = serve_all});
    test_engine younger({.host = page_at("http://a.example/two.html"), .page = serve_all});
    test_engine closed;
    // Admits every path, but has no channel of that name: it must neither take the client nor lock it out.
    test_engine stranger({.page = R"({vhosts: [{name: "/", type: "all"}]})"});
    fake_network network;
    for (test_engine* engine : {&older, &younger, &closed}) engine->create(coded_source, "", cam_name);
    stranger.create(coded_source, "", "name: '/live/other'");
    ASSERT_TRUE(network.connect("viewer", cam_url));
    ASSERT_TRUE(network.connect("publisher", cam_url));
    EXPECT_THAT(story(older), IsEmpty());
    EXPECT_THAT(story(younger), ElementsAre("notify create", "notify create"));
    EXPECT_THAT(story(closed), IsEmpty());
    EXPECT_THAT(story(stranger), ElementsAre("notify vhosts.taken"));
    EXPECT_FALSE(network.connect("viewer", "fake://host/live/nobody"));
}

TEST(vhosts, a_path_stays_with_the_oldest_page_that_admits_it_for_as_long_as_that_page_lives) {
    auto bank =
        std::make_unique<test_engine>(engine_options{.host = page_at("https://bank.example/"), .page = serve_all});
    // Of another origin, admitting the path more widely, or narrowly, or not at all.
    const std::string evil_host = page_at("https://evil.example/");
    test_engine wide({.host = evil_host, .page = R"({vhosts: [{name: "/", type: "all"}]})"});
    test_engine narrow({.host = evil_host, .page = R"({vhosts: [{name: "/live/", type: "in"}]})"});
    test_engine closed(
        {.host = evil_host, .page = R"({vhosts: [{name: "/live", type: "none"}, {name: "/", type: "all"}]})"});
    fake_network network;
    for (test_engine* engine : {bank.get(), &wide, &narrow, &closed})
        engine->create(coded_source, "", "keep: 1, " + std::string(cam_name));
    ASSERT_TRUE(network.connect("publisher", cam_url));
    ASSERT_TRUE(network.connect("viewer", cam_url));
    EXPECT_THAT(story(*bank), ElementsAre("notify create", "notify create"));
    for (const test_engine* engine : {&wide, &narrow}) EXPECT_THAT(story(*engine), ElementsAre("notify vhosts.taken"));
    EXPECT_THAT(story(closed), IsEmpty());

    // Then the path is free again, for the origin of the oldest that is left, and the youngest of that origin.
    bank.reset();
    ASSERT_TRUE(network.connect("publisher", cam_url));
    EXPECT_THAT(story(wide), ElementsAre("notify vhosts.taken"));
    EXPECT_THAT(story(narrow), ElementsAre("notify vhosts.taken", "notify create"));
}

TEST(viewer, hears_which_media_the_channel_will_carry_before_any_flow) {
    const temp_dir scratch;
    const std::string h264 = "{url: 'file://" + scratch / "clip.h264" + "'}", mp4 = "file://" + scratch / "clip.mp4";
    make_clip(scratch / "clip.h264", {.seconds = 0.2});
    make_clip(scratch / "clip.mp4", {.seconds = 0.2});
    constexpr char pictures[] = "{url: 'data://', type: 'video/h264'}", sound[] = "{url: 'data://', type: 'audio'}";
    const struct {
        const char* viewers;                ///< or "all", which admits publishers too
        std::vector<std::string> channels;  ///< the source of each channel of the name
        const char* media;
    } cases[] = {
        {"out", {pictures}, "video"},
        {"out", {sound}, "audio"},
        {"out", {pictures, sound}, "video,audio"},
        {"out", {h264}, "video"},
        {"out", {"{url: '" + mp4 + "'}"}, "video,audio"},
        {"out", {"{url: '" + mp4 + "', type: 'audio'}"}, "audio"},
        {"out", {coded_source.data()}, "video,audio"},
        {"all", {pictures}, "video,audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels.front() + ' ' + c.viewers);
        test_engine engine({.page = format(R"({vhosts: [{name: "/live", type: "%s"}]})", c.viewers)});
        fake_network network;
        for (const std::string& source : c.channels) engine.create(source, "", "keep: 1, " + std::string(cam_name));
        const auto viewer = network.connect("viewer", cam_url);
        ASSERT_TRUE(viewer);
        EXPECT_EQ(media_params_get(viewer->params, "media"), c.media);
    }
}

class served : public testing::Test {
protected:
    test_engine engine{{.page = serve_all}};
    fake_network network;
};

TEST_F(served, the_last_viewer_leaving_closes_the_channel) {
    const int32_t id = engine.create("{url: 'data://', bitrates: {max: 700}}", raw_destination, cam_name);
    const auto first = network.connect("viewer", cam_url);
    const auto second = network.connect("viewer", cam_url);
    EXPECT_EQ(media_params_get(first->params, "video.max_kbps"), "700");

    media_channel_destroy(*first, nullptr);
    media_params_set(second->params, "destroy.info", "gone.home");
    media_channel_destroy(*second, nullptr);
    EXPECT_THAT(story(engine),
                ElementsAre("notify create", "notify create", "notify destroy", "notify destroy", "close gone.home"));
    EXPECT_EQ(mec_chl_destroy(*engine, id), mec_chl_id_unknown);
    EXPECT_THAT(network.group("/live/cam"), IsEmpty());

    const std::vector<page_event> notices = engine.events("notify");
    EXPECT_THAT(notices[0].json, testing::HasSubstr(R"(data:{channel:{protocol:{"in":"pack",out:"fake"},)"
                                                    R"(channel_class:"viewer",src:"fake://host/live/cam",)"
                                                    R"(name:"/live/cam"},event:{params:{)"));
    EXPECT_EQ(notices[0].data("handle"), notices[2].data("handle"));
    EXPECT_NE(notices[0].data("handle"), notices[1].data("handle"));
    EXPECT_EQ(notices[2].data("chl_statistic/dst"), "4");
    EXPECT_EQ(notices[3].data("event/params/destroy/destroy.info"), "gone.home");
}

TEST_F(served, a_kept_channel_forgets_the_clients_that_have_left) {
    engine.create(coded_source, "", "keep: 1, name: '/live/cam'");
    for (int i = 0; i < 5; ++i) media_channel_destroy(*network.connect("publisher", cam_url), nullptr);
    EXPECT_THAT(engine.events("close"), IsEmpty());
    EXPECT_EQ(engine.events().back().data("chl_statistic/src"), "3");
    EXPECT_EQ(media_kind_census(media_kind::channel).live, 2);
}

TEST(member, that_ends_before_the_request_is_answered_still_closes_the_channel) {
    // A destination links at once to the sound of another channel of its name. That gives a callback in mid-creation,
    // in which a thread like a plug-in's ends it.
    const std::string one_site = R"({canvas: {type: "yuv/420p"}, container: {url: "http://a.example/call.html"}})";
    test_engine other({.host = one_site, .on_event = [](mec&, const mec_event&) {
                           const jthread worker = jthread_create([] {
                               const auto newest = fake_network().group("/live/cam").front();
                               media_params_set(newest->params, "destroy.info", "too.fast");
                               media_channel_destroy(*newest, nullptr);
                           });
                       }});
    const byte_vector sound = tone(16);
    mec_write(*other, pcm_pack(other.create(raw_source, "", cam_name), sound));

    test_engine engine({.host = one_site});
    const int32_t id = engine.create(coded_source, "{url: 'data://', type: 'audio'}", cam_name);
    EXPECT_THAT(story(engine), ElementsAre("close too.fast"));
    EXPECT_EQ(mec_chl_destroy(*engine, id), mec_chl_id_unknown);
}

TEST_F(served, converters_come_only_where_no_input_type_fits) {
    int made = 0;
    network.add_class(
        {"widener", "pack:video/narrow", "pack:video/flv1", [&](media_channel& channel, const ctx_event& event) {
             made += event.name == "create" && event.target == &channel;
             return 0;
         }});
    // A chain leads from the viewer's second type to its first, and must not be taken.
    network.add_class({"recoder", "pack:video/flv1", "pack:video/h264/nal"});
    engine.create("{url: 'data://', type: 'audio'}", "", "name: '/live/cam', trans: [{thread: 'istream'}]");
    const auto classes = [&] {
        std::vector<std::string> names;
        for (const auto& channel : network.group("/live/cam")) names.push_back(channel->channel_class().name());
        return names;
    };
    const auto publisher = network.connect("publisher", cam_url);
    const auto viewer = network.connect("viewer", cam_url);
    const auto direct = open_stream(*publisher, "video/flv1");
    EXPECT_THAT(classes(), ElementsAre("viewer", "publisher", "aud_capture"));

    media_ostream_destroy(*direct, nullptr);
    open_stream(*publisher, "video/narrow");
    network.connect("viewer", cam_url);
    EXPECT_EQ(made, 1);
    for (const auto& channel : network.group("/live/cam")) {
        if (channel->channel_class().name() != "widener") continue;
        EXPECT_EQ(media_params_get(channel->params, "thread"), "istream");
        media_channel_destroy(*channel, nullptr);
    }
    EXPECT_EQ(story(engine).back(), "close ");
}

TEST_F(served, a_converter_that_cannot_be_made_leaves_the_channel_alone) {
    network.add_class({"broken", "pack:video/odd", "pack:video/yuv/420p",
                       [](media_channel&, const ctx_event& event) { return event.name == "create" ? -1 : 0; }});
    const int32_t id = engine.create("", raw_destination, cam_name);
    EXPECT_TRUE(open_stream(*network.connect("publisher", cam_url), "video/odd"));
    EXPECT_THAT(story(engine), ElementsAre("notify create"));
    EXPECT_EQ(mec_chl_destroy(*engine, id), 0);
}

TEST_F(served, format_blocks_of_a_peer_are_not_believed) {
    const int32_t raw = engine.create("", raw_destination, cam_name);
    const auto publisher = network.connect("publisher", cam_url);
    const byte_vector data(64 * 48 * 3 / 2);
    const auto try_block = [&](media_channel& channel, const char* type, byte_span block) {
        const auto ostream = open_stream(channel, type, block);
        const int result = send(*ostream, data);
        media_ostream_destroy(*ostream, nullptr);
        return result;
    };
    for (const char* block : {"", "00000000 40000000", "00000000 40000000 32000000", "00000000 00000000 30000000",
                              "00000000 00000100 00000100", "00000000 c0ffffff d0ffffff"}) {
        EXPECT_NE(try_block(*publisher, "video/yuv/420p", hex(block)), 0) << block;
    }
    for (const char* block : {"", "803e", "00000000", "ffffffff"}) {
        EXPECT_NE(try_block(*publisher, "audio/pcm", hex(block)), 0) << block;
    }
    EXPECT_EQ(engine.canvas_count(), 0u);
    EXPECT_EQ(try_block(*publisher, "video/yuv/420p", video_yuv_fmt{64, 48}.write()), 0);
    EXPECT_EQ(engine.query(raw, "video_width"), 64);

    const int32_t coded = engine.create("", coded_destination, "name: '/live/coded'");
    const auto coder = network.connect("publisher", "fake://host/live/coded");
    EXPECT_EQ(try_block(*coder, "video/h264/nal", byte_vector(280, 0x7f)), 0);
    EXPECT_EQ(try_block(*coder, "audio/aac/adts", byte_vector(28, 0x7f)), 0);
    EXPECT_THAT(engine.packs(coded, "video").at(0).sps, IsEmpty());
    EXPECT_THAT(engine.packs(coded, "audio").at(0).config, IsEmpty());
}

TEST_F(served, the_page_steers_the_source_and_a_viewer_steers_the_page) {
    std::vector<std::string> heard;
    network.add_class({"player", "fake:video/*", "pack:video/*", [&](media_channel&, const ctx_event& event) {
                           if (event.name != "ctrl") return 0;
                           heard.emplace_back(event.sub);
                           for (const media_param& p : media_params_dup(event.params).pairs()) {
                               heard.push_back(p.key + '=' + p.value);
                           }
                           return event.sub == "pause" ? -1 : 0;
                       }});
    const int32_t played = engine.create("", raw_destination, "name: '/live/film'");
    network.connect("player", "fake://host/live/film");
    EXPECT_EQ(engine.ctrl(played, "seek", "{time: 500, move: '', other: 1}").code, "succeed");
    EXPECT_EQ(engine.ctrl(played, "pause", "{time: 1}").code, "play.failed");
    EXPECT_THAT(heard, ElementsAre("seek", "time=500", "pause"));

    const coded_clip clip({.seconds = 0.1, .audio = false});
    const int32_t id = engine.create(coded_source, "", cam_name);
    const auto viewer = network.connect("viewer", cam_url);
    feed(*engine, id, clip);
    const auto istream = viewer->istreams().at(0);
    const auto ostream = istream->ostream();
    media_params rate = media_params_create("kbps=800");
    media_channel_ctrl(ostream->channel(), "mbw", ostream.get(), istream.get(), nullptr, nullptr);
    media_channel_ctrl(ostream->channel(), "mbw", ostream.get(), istream.get(), &rate, nullptr);
    media_channel_ctrl(ostream->channel(), "idr", ostream.get(), nullptr, nullptr, nullptr);

    // Each request comes as a stream pair, and those that the page's encoder can act on once more in short.
    const std::vector<page_event> asked = engine.events("ctrl");
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[1].data("target/type/sub"), "h264/nal");
    EXPECT_EQ(asked[2].data("kbps"), "800");
    EXPECT_EQ(asked[4].json, R"({type:"ctrl",status:0,code:"idr",chl:{id:1025, type:"",url:""}})");
}

TEST_F(served, statistics_count_network_members_and_converter_queues) {
    test_clock clock;
    network.add_class({"slow", "pack:video/odd", "pack:video/yuv/420p"});
    const int32_t id = engine.create("", "{url: 'data://', type: 'video,audio/aac'}",
                                     "name: '/live/cam', trans: [{thread: 'istream', flow_ctrl: 'jitter',"
                                     " jitter: {min: 400, max: 400, init: 400}}]");
    const auto publisher = network.connect("publisher", cam_url);
    const auto video = open_stream(*publisher, "video/odd");
    const auto audio = open_stream(*publisher, "audio/aac/adts");
    for (const uint32_t time : {1000, 1100}) {
        send(*video, byte_vector(300), time);
        send(*audio, byte_vector(20), time);
        clock.advance_ms(100);
    }
    publisher->flags |= media_channel_p2ping;
    publisher->p2p_bytes = 0x1'0000'0007;

    const std::pair<const char*, int32_t> expected[] = {
        {"video_bytes", 600},   {"audio_bytes", 40},      {"total_bytes", 640},   {"buffering", 1},
        {"buffer_length", 600}, {"buffer_time", 100},     {"buffer_percent", 25}, {"delay_time", 100},
        {"played_time", 200},   {"played_duration", 100}, {"p2ping", 1},          {"p2p_total_bytes", 7}};
    for (const auto& [member, value] : expected) EXPECT_EQ(engine.query(id, member), value) << member;
}

TEST_F(served, no_text_of_a_peer_breaks_out_of_an_event) {
    const std::string hostile = "\"});process[`exit`](3);({x:\"'\\\n\r\t\x1b[2J\xe2\x80\xa8\xe2\x80\xa9</script>*/";
    engine.create("", coded_destination, cam_name);
    const auto publisher = network.connect("publisher", cam_url + ("?" + hostile));
    ASSERT_TRUE(publisher);
    const auto ostream = open_stream(*publisher, "video/" + hostile);
    media_params params;
    media_params_set(params, "a." + hostile, hostile);
    media_params_set(params, std::string(5000, '.'), "deep");
    media_channel_ctrl(*publisher, hostile, ostream.get(), nullptr, nullptr, nullptr);
    media_channel_ctrl(*publisher, "notify." + hostile, publisher.get(), nullptr, &params, nullptr);
    media_params_set(publisher->params, "destroy.info", hostile);
    media_channel_destroy(*publisher, nullptr);

    // In the engine that the host ships; and, as a second opinion, in node.
    std::string script = "var events = [];\n";
    for (const page_event& event : engine.events()) script += "events.push(" + event.json + ");\n";
    script += R"(var ctrl = events[1], notice = events[2], text = events[4].code;
                 console.log([text, ctrl.code, ctrl.data.target.type.sub, notice.data.event.sub.slice(7),
                              notice.data.event.params.a["a." + text]].join("|"));)";
    EXPECT_EQ(evaluate_script(script), hostile + '|' + hostile + '|' + hostile + '|' + hostile + '|' + hostile + '\n');
}

}  // namespace
}  // namespace jme::test

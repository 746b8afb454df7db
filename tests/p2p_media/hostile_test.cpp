// What a peer can and cannot do to a node. A refusal is proved by a later message that does get through.
#include "engine_kit/sources.h"
#include "engine_kit/test_engine.h"
#include "fixture.h"
#include "jcore/json/json.h"
#include "jmedia/token.h"

namespace jme::test {
namespace {

using testing::ElementsAre;

/// The parameter text of a block of zeros with one other byte.
std::string block_text(size_t size, size_t offset, char value) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += i == offset ? std::string(1, value) : "\\0";
    return text;
}

class p2p_hostile_peer : public p2p_fixture {
protected:
    /// A mirror of the stream that "relay" knows as link 7.
    bare_link open_mirror(const bare_peer& peer, const bare_link& relay_control, int link_id = 7) const {
        return peer.open(text("@.type=istream\nmajor=video\nsub=flv1\n@.mirror.id=relay\n@.mirror.ctrl_link_id=" +
                              relay_control.id() + "\n@.mirror.link_id=" + std::to_string(link_id)));
    }

    bare_link open_relayed(const bare_peer& relay, const bare_link& control) const {
        return open_stream(relay, control, "major=video\nsub=flv1\n@.from.id=sender\n@.from.link_id=7");
    }

    /// Requests on one tunnel are handled in order. The tunnel needs another link to outlast this one.
    static bool has_been_heard(const bare_peer& peer) { return peer.open("nothing").is_released(); }

    engine_options listener(std::string_view vhosts) const {
        return {.host = listener_json(), .page = "{vhosts: " + std::string(vhosts) + '}'};
    }
};
INSTANTIATE_ON_BOTH_SCHEMES(p2p_hostile_peer);

TEST_P(p2p_hostile_peer, gets_no_stream_for_a_bad_type_or_format) {
    test_graph graph = server_graph();
    const bare_peer peer(traits(), "peer", port);
    const bare_link control = open_channel(peer, "@_SEND");
    const std::string refused[] = {
        "major=video",
        "major=video\nsub=*",
        "major=video\nsub=yuv/420p\nformat=123456789012\nformat_valid_len=12",
        "major=audio\nsub=pcm",
        "major=video\nsub=flv1\nformat=1234\nformat_valid_len=-1",
        "major=video\nsub=flv1\nformat=1234\nformat_valid_len=5",
        "major=video\nsub=h264/nal\nformat_valid_len=280\nformat=" + block_text(280, 16, '\x81'),
        "major=video\nsub=h264/nal\nformat_valid_len=280\nformat=" + block_text(280, 151, '\xff'),
        "major=audio\nsub=aac/adts\nformat_valid_len=28\nformat=" + block_text(28, 8, '\x11'),
    };
    for (const std::string& members : refused) {
        EXPECT_FALSE(open_stream(peer, control, members).is_accepted()) << members;
    }
    for (const char* request : {"", "x=1", "@.type=other", "@.type=istream\nmajor=video\nsub=flv1"}) {
        EXPECT_FALSE(peer.open(text(request)).is_accepted()) << request;
    }
    EXPECT_EQ(peer.open(text("@.type=connection")).is_accepted(), &traits() == &jutp_scheme);

    const test_sink sink(graph, "name=a");
    const bare_link stream = open_stream(peer, control, "major=audio\nsub=aac/adts\nformat=" + block_text(28, 0, 'x'));
    ASSERT_TRUE(stream.is_accepted());
    for (const std::string& block : {block_text(28, 8, '\x11'), block_text(29, 8, '\x10'), std::string()}) {
        control.send(control_event("notify.format", &stream, "notify.format.data=" + block));
    }
    for (const std::string& message : {std::string(), sample_message(""), sample_message("good")}) stream.send(message);
    ASSERT_TRUE(sink.wait_for_samples(1));
    EXPECT_THAT(data_of(sink), ElementsAre("good"));
    EXPECT_THAT(sink.samples()[0]->type().format, ElementsAre());
}

TEST_P(p2p_hostile_peer, cannot_pass_one_kind_of_link_for_another) {
    test_graph graph = server_graph();
    const test_source source(graph, "name=a", {"video", "flv1"});
    const bare_peer peer(traits(), "peer", port);
    const bare_link watching = open_channel(peer, "@_recv"), publishing = open_channel(peer, "@_send");
    const bare_link watched = peer.accepted(0);
    const bare_link published = open_stream(peer, publishing, "major=video\nsub=h264/nal");
    ASSERT_TRUE(published.is_accepted());

    for (const bare_link& control : {watching, watched, published}) {
        EXPECT_FALSE(open_stream(peer, control).is_accepted());
    }
    publishing.send(control_event("wrong", &watched));
    for (const bare_link& target : {watching, publishing}) watching.send(control_event("wrong", &target));
    watching.send(control_event("right", &watched));
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.right"));
    EXPECT_THAT(graph.events("test_source", "ctrl.wrong"), ElementsAre());
}

TEST_P(p2p_hostile_peer, cannot_have_a_relay_write_to_memory) {
    test_graph graph = server_graph();
    const bare_peer peer(traits(), "peer", port);
    const bare_link control = open_channel(peer, "@_send");
    open_channel(peer, "@_recv");
    const bare_link stream = open_stream(peer, control);
    ASSERT_TRUE(wait_until([&] { return !graph.events(text("@_recv"), "ctrl.idr").empty(); }));

    // Even with the tokens of a local caller.
    const auto status = std::make_shared<std::string>();
    const auto size = std::make_shared<size_t>(4096);
    const media_token buffer(status), buffer_size(size);
    const std::string members =
        "buffer=" + std::to_string(buffer.value()) + "\nbuffer_size=" + std::to_string(buffer_size.value());
    control.send(control_event("p2pex.get_status", nullptr, members));
    control.send(control_event("p2pex.get_status", &stream, members));
    control.send(control_event("other"));
    ASSERT_TRUE(graph.wait_for_event(text("@_send"), "ctrl.other"));
    EXPECT_THAT(graph.events(text("@_send"), "ctrl.p2pex.get_status"), ElementsAre());
    EXPECT_EQ(*status, "");
}

TEST_P(p2p_hostile_peer, cannot_smuggle_a_link_event_through_a_relay) {
    test_graph graph = server_graph();
    const bare_peer sender(traits(), "sender", port), viewer(traits(), "viewer", port);
    const bare_link publishing = open_channel(sender, "@_send");
    ASSERT_TRUE(open_stream(sender, publishing).is_accepted());
    open_channel(viewer, "@_recv")
        .send(control_event("seek", nullptr, "@.event.type=link\n@.event.sub=linked\n@.event.type=link\nmine=1"));

    std::string forwarded;
    for (size_t i = 0; forwarded.find("mine=1") == std::string::npos; ++i) {
        forwarded = publishing.message(i);
        ASSERT_NE(forwarded, "");
    }
    EXPECT_THAT(forwarded, testing::StartsWith(text("mine=1\r\n@.event.type=ctrl\r\n@.event.sub=seek\r\n")));
}

TEST_P(p2p_hostile_peer, cannot_take_over_a_relayed_stream) {
    test_graph graph = server_graph();
    const test_sink sink(graph, "name=a");
    const bare_peer relay(traits(), "relay", port), sender(traits(), "sender", port), stranger(traits(), "x", port);
    const bare_link control = open_channel(relay, "@_send"), relayed = open_relayed(relay, control);
    ASSERT_TRUE(relayed.is_accepted());
    EXPECT_FALSE(open_mirror(stranger, control).is_accepted());
    relayed.send(sample_message("relayed"));
    ASSERT_TRUE(sink.wait_for_samples(1));

    const bare_link mirror = open_mirror(sender, control);
    ASSERT_TRUE(mirror.is_accepted());
    relayed.send(sample_message("stale"));
    const bare_link reopened = open_relayed(relay, control);
    ASSERT_TRUE(reopened.is_accepted() && relayed.is_released());
    mirror.send(sample_message("direct"));
    ASSERT_TRUE(sink.wait_for_samples(2));
    EXPECT_THAT(data_of(sink), ElementsAre("relayed", "direct"));

    p2p::link_destroy(*reopened.link);
    EXPECT_TRUE(mirror.is_released());
}

TEST_P(p2p_hostile_peer, gains_nothing_by_coming_before_the_relay) {
    test_graph graph = server_graph();
    const test_sink sink(graph, "name=a");
    const bare_peer relay(traits(), "relay", port), sender(traits(), "sender", port), stranger(traits(), "x", port);
    const bare_link control = open_channel(relay, "@_send");
    const bare_link forged = open_mirror(stranger, control), unknown = open_mirror(stranger, control, 8);
    const bare_link mirror = open_mirror(sender, control);
    forged.send(sample_message("forged"));
    unknown.send(sample_message("forged"));
    mirror.send(sample_message("direct"));
    ASSERT_TRUE(has_been_heard(stranger) && has_been_heard(sender));

    ASSERT_TRUE(open_relayed(relay, control).is_accepted());
    EXPECT_TRUE(forged.is_released());
    ASSERT_TRUE(sink.wait_for_samples(1));
    p2p::link_destroy(*control.link);
    EXPECT_FALSE(unknown.is_accepted());
    EXPECT_THAT(data_of(sink), ElementsAre("direct"));
}

TEST_P(p2p_hostile_peer, reaches_only_what_its_url_is_served) {
    test_engine engine(listener(R"([{name: "/live", type: "out"}])"));
    const int32_t secret = engine.create(coded_source, "", R"(name: "/secret/cam", keep: 1)");
    const int32_t live = engine.create(coded_source, "", R"(name: "/live/cam", keep: 1)");
    const bare_peer peer(traits(), "peer", port);
    open_channel(peer, "@_recv");
    const auto is_admitted = [&](std::string_view path, const std::string& members = {}) {
        return peer.open(text("@.type=channel\n@.src=" + url(path) + '\n' + members)).is_accepted();
    };
    for (const char* path :
         {"/secret/cam", "/live/../secret/cam", "/secret/cam?/live/cam", "/live/other", "/live/", ""}) {
        EXPECT_FALSE(is_admitted(path)) << path;
    }
    EXPECT_FALSE(is_admitted("/live/cam", "@.channel.class.from=@_send"));
    EXPECT_FALSE(is_admitted("/live/other", "name=/secret/cam\n@.name=/secret/cam\nchannel.ctl.data=1"));
    EXPECT_TRUE(is_admitted("/live/cam?x=1", "name=/secret/cam\nsrc=" + url("/secret/cam")));
    EXPECT_EQ(engine.events("notify", "create", live).size(), 2u);
    EXPECT_EQ(engine.events("notify", "create", secret).size(), 0u);
}

TEST_P(p2p_hostile_peer, cannot_put_script_into_a_page_event) {
    test_engine engine(listener(R"([{name: "/live", type: "out"}])"));
    const int32_t id = engine.create(coded_source, "", R"(name: "/live/cam", keep: 1)");
    feed(*engine, id, coded_clip({.seconds = 1}));
    const bare_peer peer(traits(), "peer", port);
    const std::string script = R"(",x:alert(1),y:")";
    open_channel(peer, "@_recv").send(control_event(script));

    const json_ptr event = json_decode(engine.wait_for_event("ctrl", script).json);
    std::string_view code;
    json_get_string(json_get_child(event.get(), "code"), code);
    EXPECT_EQ(code, script);
}

}  // namespace
}  // namespace jme::test

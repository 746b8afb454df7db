// The channels over real sockets: against a peer that checks every byte, and against each other.
#include "fixture.h"
#include "jmedia/token.h"
#include "jmedia_format/format_blocks.h"

namespace jme::test {
namespace {

using testing::ElementsAre;

constexpr media_type_desc h264{"video", "h264/nal", video_h264_fmt::size};
constexpr media_type_desc flv1{"video", "flv1"};
constexpr media_type_desc aac{"audio", "aac/adts", audio_aac_fmt::size};

bool is_mirrored(const media_channel& channel) {
    return (channel.flags & media_channel_p2ping) != 0;
}

class p2p_channels : public p2p_fixture {
protected:
    /// Until the links are connected, samples are dropped.
    static bool write_until(const test_source& source, const std::function<bool()>& done) {
        // Each poll writes another sample, and done() is asked only after a write that returned 0.
        // The number of fillers is therefore unknown, so tests should look at the newest sample or
        // at a state, not at totals.
        return wait_until([&] { return source.write(bytes_of("filler")) == 0 && done(); });
    }

    /// Events arrive in order, so all that were sent before this one have then had their effect.
    bool settle(const test_graph& graph, const bare_link& control) {
        control.send(control_event("mark"));
        // marks_ counts through the whole test, so all calls in one test must keep to the same
        // graph.
        return graph.wait_for_event("test_source", "ctrl.mark", ++marks_);
    }

private:
    size_t marks_ = 0;
};
INSTANTIATE_ON_BOTH_SCHEMES(p2p_channels);

TEST_P(p2p_channels, put_these_bytes_on_the_wire) {
    test_graph graph = server_graph();
    // The format has 2 bytes but a declared size of 4, so the request below carries a space, an A
    // and two zero bytes, with format_valid_len=2.
    const test_source source(graph, "name=a", {"video", "flv1", 4, hex("20 41")});
    const bare_peer peer(traits(), "viewer", port);
    const bare_link control = open_channel(peer, "");
    const bare_link stream = peer.accepted(0);
    const std::string control_id = std::to_string(static_cast<int32_t>(p2p::link_id(*control.link)));
    EXPECT_EQ(stream.request, text("@.type=istream\r\nmajor=video\r\nsub=flv1\r\nformat=\\sA\\0\\0\r\n"
                                   "format_valid_len=2\r\n@.ctrl_link_id=" +
                                   control_id));
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.idr"));

    media_ostream_set_format(source.ostream(), bytes_of("new"));
    const auto sample = media_sample_create(source.ostream().type(), hex("aa bb"));
    sample->set_key(true);
    sample->producer_bytes = {1, 2, 3};
    sample->time_stamp = 1000;
    sample->sequence = 7;
    sample->wall_clock = (int64_t{1} << 48) + 5;
    media_sample_write(source.ostream(), *sample, nullptr);
    // After the first byte come the three producer bytes, then numbers with the low byte first:
    // time stamp 1000 as e8030000, sequence 7, the wall clock cut to six bytes, so that 2^48 + 5
    // leaves 5, and the composition offset in two.
    EXPECT_EQ(stream.message(0), text_of(hex("15 010203 e8030000 07000000 050000000000 0000 aabb")));
    // A B picture's offset saturates in its two bytes.
    size_t sent = 1;
    // -120 fits and goes out as 0xff88, low byte first; 40,000 is above 32,767 and goes out as
    // 0x7fff.
    for (const auto& [offset, bytes] : {std::pair{-120, "88ff"}, std::pair{40'000, "ff7f"}}) {
        sample->composition_offset = offset;
        media_sample_write(source.ostream(), *sample, nullptr);
        EXPECT_EQ(stream.message(sent++),
                  text_of(hex(std::string("15 010203 e8030000 07000000 050000000000 ") + bytes + " aabb")));
    }
    // The format change goes over the control link and names the stream by its link id, so
    // messages 0 to 2 of the stream are samples alone.
    EXPECT_EQ(control.message(0), text("notify.format.data=new\r\n@.event.type=ctrl\r\n@.event.sub=notify.format\r\n"
                                       "@.event.target.link_id=") +
                                      std::to_string(p2p::link_id(*stream.link)));

    // The peer ends only the control link; the stream's link and the sending channel must go with
    // it.
    p2p::link_destroy(*control.link);
    EXPECT_TRUE(stream.is_released());
    EXPECT_TRUE(graph.wait_for_event(text("@_send"), "destroy"));
}

TEST_P(p2p_channels, ask_for_a_key_frame_every_32_samples_until_one_has_gone_out) {
    test_graph graph = server_graph();
    const test_source source(graph, "name=a", h264);
    const bare_peer peer(traits(), "viewer", port);
    open_channel(peer, "@_recv");
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.idr"));
    // Leaves the initial request out of the count. The wait above makes sure that it is there, so
    // the subtraction cannot wrap.
    const auto requests_after = [&](int count, std::string_view units) {
        for (int i = 0; i < count; ++i) source.write(hex(units));
        return graph.events("test_source", "ctrl.idr").size() - 1;
    };
    // NAL unit type 1 (0x41) is no key frame, type 5 (0x65) is one. Sample 1 brings a request,
    // samples 2 to 32 none, and sample 33 the second.
    EXPECT_EQ(requests_after(1, "00000001 41"), 1u);
    EXPECT_EQ(requests_after(31, "fffffffc 65 00"), 1u);  // with its 4 bytes, this length wraps to 0
    EXPECT_EQ(requests_after(1, "00000001 41"), 2u);
    // The key unit has to be found behind an SEI unit. It ends the requests: 100 more samples,
    // enough for three of them, bring none.
    EXPECT_EQ(requests_after(1, "00000001 06 00000001 65"), 2u);
    EXPECT_EQ(requests_after(100, "00000001 41"), 2u);
}

TEST_P(p2p_channels, ask_the_encoder_for_the_lower_of_the_links_rate_and_the_peers) {
    test_graph graph = server_graph("video.min_kbps=100\nvideo.max_kbps=500\nvideo.init_kbps=200");
    const test_source source(graph, "name=a", flv1);
    const bare_peer peer(traits(), "viewer", port);
    const bare_link control = open_channel(peer, "@_recv");
    const bare_link stream = peer.accepted(0);

    // With limits of 100 and 500, the first 300 passes as it is, its repetition brings no new
    // control, 800 is cut to 500 and -5 is raised to 100.
    for (const char* rate : {"kbps=300", "kbps=300", "kbps=800", "kbps=-5"}) {
        control.send(control_event("mbw", &stream, rate));
    }
    // A rate that names no stream must have no effect, so no mbw200 may follow mbw100 below.
    control.send(control_event("mbw", nullptr, "kbps=200"));
    ASSERT_TRUE(settle(graph, control));
    // It starts at the initial rate, and the link's own share may have come next.
    std::vector<std::string> controls = controls_of(graph);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front(), "mbw200");
    controls.erase(controls.begin());
    if (controls.front() == "mbw500") controls.erase(controls.begin());
    EXPECT_THAT(controls, ElementsAre("mbw300", "mbw500", "mbw100", "mark"));
}

TEST_P(p2p_channels, hold_the_source_back_for_as_long_as_an_overload_lasts) {
    test_graph graph = server_graph("video.max_kbps=64");
    const test_source source(graph, "name=a", flv1);
    bare_peer peer(traits(), "viewer", port);
    const bare_link control = open_channel(peer, "@_recv");
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.idr"));
    const auto count = [&](const char* name) { return graph.events("test_source", name).size(); };
    const auto overload = [&, bulk = random_bytes(5000)] {
        peer.set_deaf(true);
        // before is taken once, when the wait begins, so a second overload() needs a new pause and
        // is not satisfied by the first.
        return wait_until([&, before = count("ctrl.pause")] {
            source.write(bulk);
            return count("ctrl.pause") > before;
        });
    };

    ASSERT_TRUE(overload());
    // A deaf peer can still send. Its play must not restart the source during the overload, and
    // settle() makes sure that it has been handled before the plays are counted.
    control.send(control_event("play"));
    ASSERT_TRUE(settle(graph, control));
    EXPECT_EQ(count("ctrl.play"), 0u);
    peer.set_deaf(false);
    EXPECT_TRUE(graph.wait_for_event("test_source", "ctrl.play"));

    ASSERT_TRUE(overload());
    // The link goes while the source is held back, so its backlog can never drain. The pause must
    // be taken back all the same, or the source would stay paused for a consumer that is gone.
    p2p::link_destroy(*peer.accepted(0).link);
    EXPECT_TRUE(graph.wait_for_event("test_source", "ctrl.play", 2));
    EXPECT_TRUE(wait_until([&] { return source.ostream().istreams().empty(); }));
}

TEST_P(p2p_channels, leave_a_source_paused_that_the_peer_has_paused) {
    test_graph graph = server_graph("video.max_kbps=64");
    const test_source source(graph, "name=a", flv1);
    bare_peer peer(traits(), "viewer", port);
    const bare_link control = open_channel(peer, "@_recv");
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.idr"));
    control.send(control_event("pause"));
    ASSERT_TRUE(settle(graph, control));

    peer.set_deaf(true);
    // 60,000 bytes are over seven seconds' worth at 64 kbps, so one write brings on the overload.
    // The first pause was the peer's own, hence the wait for a second.
    source.write(random_bytes(60'000));
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.pause", 2));
    p2p::link_destroy(*control.link);
    // The channel's end is awaited first, because a missing play proves nothing while one could
    // still come.
    ASSERT_TRUE(graph.wait_for_event(text("@_send"), "destroy"));
    EXPECT_THAT(graph.events("test_source", "ctrl.play"), ElementsAre());
}

TEST_P(p2p_channels, carry_samples_and_formats_down_and_controls_up) {
    test_graph server = server_graph();
    const test_sink sink(server, "name=a");
    test_graph client = client_graph();
    const test_source video(client, "name=a", h264), audio(client, "name=a", aac);
    const auto sender = dial(client, "@_send");
    ASSERT_TRUE(write_until(video, [&] { return !sink.samples("video").empty(); }));
    ASSERT_TRUE(write_until(audio, [&] { return !sink.samples("audio").empty(); }));

    const video_h264_fmt format{.width = 320, .height = 180, .sps = hex("67 0a 20 5c"), .pps = hex("68 0d")};
    const byte_vector picture = random_bytes(200'000);
    media_ostream_set_format(video.ostream(), *format.write());
    video.write(picture, 40, true);
    // Fillers may still arrive ahead of the picture; the key flag tells it apart from them.
    ASSERT_TRUE(wait_until([&] { return sink.samples("video").back()->is_key(); }));
    const sample_ref received = sink.samples("video").back();
    EXPECT_EQ(to_vector(received->data()), picture);
    EXPECT_EQ(received->time_stamp, 40u);
    EXPECT_EQ(video_h264_fmt::read(received->type().format), format);
    EXPECT_EQ(server.events("test_sink", "ctrl.notify.format").size(), 1u);

    sink.ctrl_upstream("mute", {}, "video");
    sink.ctrl_upstream("seek", "time=5000", "video");
    // mute was sent before seek on the same stream, so once seek has arrived, a missing mute shows
    // that it is not passed on.
    ASSERT_TRUE(client.wait_for_event("test_source", "ctrl.seek"));
    EXPECT_EQ(client.events("test_source", "ctrl.seek")[0].param("time"), "5000");
    EXPECT_THAT(client.events("test_source", "ctrl.mute"), ElementsAre());
    EXPECT_FALSE(is_mirrored(*sender));

    const auto status = std::make_shared<std::string>();
    const auto size = std::make_shared<size_t>(4096);
    const media_token buffer(status), buffer_size(size);
    // The two objects travel as numbers in the control's text and are filled before send_ctrl
    // returns. size goes in as the room there is, 4096, and comes out as the length of the status.
    send_ctrl(*sender, "p2pex.get_status",
              "buffer=" + std::to_string(buffer.value()) + "\nbuffer_size=" + std::to_string(buffer_size.value()));
    EXPECT_NE(*status, "");
    EXPECT_EQ(*size, status->size());

    media_ostream_destroy(audio.ostream(), nullptr);
    EXPECT_TRUE(wait_until([&] { return sink.channel().input().links == 1; }));
    media_channel_destroy(*sender, nullptr);
    EXPECT_TRUE(server.wait_for_event(text("@_recv"), "destroy"));
}

TEST_P(p2p_channels, bypass_a_relay_while_it_has_one_consumer_that_is_a_peer) {
    test_graph relay = server_graph();
    test_graph origin = client_graph(), far = client_graph();
    const test_source source(origin, "name=a", flv1);
    const test_sink sink(far, "name=a");
    const auto sender = dial(origin, "@_send"), receiver = dial(far, "@_recv");
    const auto goes = [&](bool directly) {
        return write_until(source,
                           [&] { return is_mirrored(*sender) == directly && is_mirrored(*receiver) == directly; });
    };
    ASSERT_TRUE(goes(true));
    EXPECT_EQ(receiver->ostreams().size(), 1u);
    EXPECT_GT(receiver->p2p_bytes, 0u);
    {
        // A second consumer, in the relay's own graph, forces the stream back through the relay.
        // It is gone at the closing brace, after which the bypass must return.
        const test_sink on_relay(relay, "name=a");
        ASSERT_TRUE(goes(false));
        EXPECT_TRUE(write_until(source, [&] { return !on_relay.samples().empty(); }));
    }
    ASSERT_TRUE(goes(true));

    media_channel_destroy(*sender, nullptr);
    EXPECT_TRUE(wait_until([&] { return receiver->ostreams().empty(); }));
}

// Such a mirror is a node's link to itself, whose callbacks come inside the sender's own calls.
TEST_P(p2p_channels, mirror_a_stream_that_comes_back_to_its_sender) {
    test_graph relay = server_graph();
    test_graph both = client_graph();
    const test_source source(both, "name=a", flv1);
    const test_sink sink(both, "name=b");
    // The stream comes back under name=b, which keeps it apart from the source's own name=a in the
    // same graph.
    const auto sender = dial(both, "@_send"), receiver = both.create(text("@_recv"), "name=b\nsrc=" + url());
    EXPECT_TRUE(write_until(source, [&] { return is_mirrored(*receiver); }));
}

TEST_P(p2p_channels, come_and_go_under_traffic) {
    test_graph relay = server_graph();
    test_graph origin = client_graph(), far = client_graph();
    const test_source video(origin, "name=a", h264), audio(origin, "name=a", aac);
    const test_sink sink(far, "name=a");

    std::atomic<bool> running = true;
    const auto repeat = [&](std::function<void(int)> step) {
        // step moves into the thread's function, because repeat() may have returned before it
        // runs. running is shared by reference, so it must outlive the threads.
        return jthread_create([&running, step = std::move(step)] {
            for (int round = 0; running; ++round) step(round);
        });
    };
    // They last from no time at all to long enough for a mirror.
    const auto churn = [&](test_graph& graph, const char* channel_class, int period) {
        return repeat([=, this, &graph](int round) {
            const auto channel = dial(graph, channel_class);
            // The remainder is taken first, so the pauses reach 112 ms for period 17, 70 ms for 11
            // and 14 ms for 3. No two periods share a factor, which keeps changing how the
            // lifetimes overlap.
            std::this_thread::sleep_for(round % period * 7ms);
            if (channel && channel->alive()) media_channel_destroy(*channel, nullptr);
        });
    };
    {
        const jthread threads[] = {repeat([&](int) {
                                       video.write(random_bytes(3000));
                                       audio.write(random_bytes(100));
                                       std::this_thread::sleep_for(2ms);
                                   }),
                                   churn(origin, "@_send", 17), churn(far, "@_recv", 11), churn(far, "@_recv", 3)};
        // This must stay an EXPECT: an ASSERT that failed would return before running is cleared,
        // and the loops would never end.
        EXPECT_TRUE(wait_until([&] { return far.events(text("@_recv"), "destroy").size() > 150; }));
        running = false;
    }

    // The relay still serves a newcomer.
    const test_sink on_relay(relay, "name=a", "audio/nellymoser");
    test_graph newcomer = client_graph();
    // No other source here has this type, so a sample that reaches on_relay can only be the
    // newcomer's.
    const test_source sound(newcomer, "name=a", {"audio", "nellymoser"});
    dial(newcomer, "@_send");
    EXPECT_TRUE(write_until(sound, [&] { return !on_relay.samples().empty(); }));
}

}  // namespace
}  // namespace jme::test

// The four channel classes, with the library as their peer so that each message can be chosen and seen.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>

#include "fmp4/fmp4_init.h"
#include "frtmp/rtmp_dump.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia_format/format_blocks.h"
#include "rtmp_graph.h"
#include "rtmp_kit/library_peer.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

TEST(frtmp_settings, fall_back_in_order_and_keep_the_rates_consistent) {
    const auto read = [](std::string_view text) {
        const rtmp_params p = frtmp_read_params(media_params_create(text));
        return std::vector{p.max_left_bytes, p.min_kbps, p.init_kbps, p.max_kbps};
    };
    EXPECT_THAT(read(""), ElementsAre(524'288, 64, 300, 1024));
    EXPECT_THAT(read("rtmp.video.min_kbps=0\nvideo.min_kbps=200\nvideo.init_kbps=50"), ElementsAre(0, 200, 200, 1024));
    EXPECT_THAT(read("video.min_kbps=2000\nrtmp.video.max_kbps=1000\nvideo.max_kbps=9"),
                ElementsAre(0, 1000, 1000, 1000));
    EXPECT_THAT(read("rtmp.max_left_bytes=0x100\nrtmp.video.init_kbps=5000"), ElementsAre(256, 64, 1024, 1024));
}

TEST(frtmp_channels, without_a_url_or_a_real_token_are_not_created) {
    rtmp_graph graph;
    EXPECT_FALSE(graph.create("rtmp_client_play"));
    EXPECT_FALSE(graph.create("rtmp_client_publish", "src=rtmp://127.0.0.1/live/"));
    EXPECT_FALSE(graph.create("rtmp_server_play", "rtmp.conn.pointer=12345678"));
    EXPECT_FALSE(graph.create("rtmp_server_publish"));
}

TEST(rtmp_dump_data, pads_a_short_line) {
    testing::internal::CaptureStdout();
    rtmp_dump_data(nullptr, hex("41 7f"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "41 7f " + std::string(30 * 3 + 4, ' ') + "A.\n");
}

const std::string avc_header = "17 00 000000 01 42001e ff e1 0004 6742001e 01 0002 68ce";

/// Publishes messages, each given as 'A' or 'V' and its bytes and stamped with its number, and lists the samples.
struct received {
    explicit received(const std::vector<std::string>& bodies) {
        const rtmp_conn_ptr conn = publisher.connect(graph.port, rtmp_conn_type::publish_live);
        graph.wait_for("rtmp_server_publish", "create");
        uint32_t number = 0;
        for (const std::string& body : bodies) rtmp_send_media(*conn, body[0] == 'A', {hex(body.substr(1))}, number++);

        // Nothing overtakes this, so either it arrives last or the stream has ended.
        rtmp_send_media(*conn, false, {hex("22 ffff")}, number);
        const auto is_last = [&](const sample_ref& sample) { return sample->time_stamp == number; };
        EXPECT_TRUE(
            wait_until([&] { return publisher.count("close") == 1 || std::ranges::any_of(sink.samples(), is_last); }));
        ended = publisher.count("close") == 1;
        for (const sample_ref& sample : sink.samples()) {
            if (!is_last(sample)) {
                samples.push_back(format("%u %s%s %s", sample->time_stamp, sample->type().sub.c_str(),
                                         sample->is_key() ? " key" : "", pack_bin2hex(sample->data()).c_str()));
            }
        }
    }

    rtmp_graph graph;
    test_sink sink{graph, "name=/live/cam"};
    library_peer publisher;
    std::vector<std::string> samples;
    bool ended = false;
};

TEST(rtmp_recv_channel, puts_the_current_parameter_sets_before_each_key_frame) {
    const received got({"V17 00 000000 01", "V" + avc_header, "V17 01 000000 00000001 65", "V27 01 000000",
                        "V27 01 000028 00000001 41", "V17 02 000000 00",
                        "V17 00 000000 01 64001f ff e1 0004 6764001f 01 0001 68", "V17 01 000000 00000001 65"});
    EXPECT_THAT(got.samples, ElementsAre("1 h264/nal 000000046742001e0000000268ce",
                                         "2 h264/nal 000000046742001e0000000268ce", "2 h264/nal key 0000000165",
                                         "4 h264/nal 0000000141", "6 h264/nal 000000046764001f0000000168",
                                         "7 h264/nal 000000046764001f0000000168", "7 h264/nal key 0000000165"));
    EXPECT_EQ(video_h264_fmt::read(got.sink.samples("video/h264").back()->type().format)->sps, hex("6764001f"));
}

TEST(rtmp_recv_channel, passes_parameter_sets_that_are_too_long_for_the_format_block_in_samples_only) {
    const received got(
        {"V" + avc_header, "V17 00 000000 01 42001e ff e1 0081" + std::string(2 * 0x81, '7') + "01 0001 68"});
    const sample_ref sets = got.sink.samples("video/h264").at(1);
    EXPECT_EQ(sets->size(), 4u + 0x81 + 4 + 1);
    EXPECT_THAT(sets->type().format, IsEmpty());
}

TEST(rtmp_recv_channel, takes_aac_nellymoser_and_sorenson_and_drops_what_it_does_not_know) {
    const received got(
        {"Aaf 00 1408", "Aaf 01 d1d2", "Aae 01 d3d4", "A52 e1e2", "A62 e3e4", "A2f f1f2", "V12 a1a2", "V13 b1b2"});
    EXPECT_THAT(got.samples, ElementsAre("1 aac/adts fff96040013ffcd1d2", "2 aac/adts fff96040013ffcd3d4",
                                         "3 nellymoser e1e2", "6 flv1 key a1a2"))
        << "0xAE is AAC as well, whatever its flags say";
    EXPECT_EQ(audio_aac_fmt::read(got.sink.samples("audio/aac").at(0)->type().format)->dec_spec, hex("1408"));
    EXPECT_FALSE(got.ended);
}

TEST(rtmp_recv_channel, ends_a_stream_that_cannot_be_played) {
    for (const std::string& body :
         std::vector<std::string>{"V17 01 000000 00000001 65", "V17 00 000000 01 42001e fd e1 0001 67 01 0001 68",
                                  "V14 a1a2", "Aaf 01 d1d2", "Aaf 02 d1d2", "Aaf 00 1408" + std::string(2 * 15, '0')}) {
        EXPECT_TRUE(received({body}).ended) << body;
    }
}

TEST(rtmp_recv_channel, gives_the_name_of_a_publisher_that_has_gone_silent_to_the_next_one) {
    test_clock clock;
    rtmp_graph graph;
    const test_sink sink(graph, "name=/live/cam");
    const auto publish = [&](library_peer& publisher) {
        return publisher.connect(graph.port, rtmp_conn_type::publish_live);
    };
    library_peer lost, early, back;
    const rtmp_conn_ptr first = publish(lost);
    graph.wait_for("rtmp_server_publish", "create");
    ASSERT_EQ(rtmp_send_media(*first, false, {hex(avc_header)}, 0), 0);
    ASSERT_TRUE(sink.wait_for_samples(1));
    lost.stop();  // as when its link drops: neither media nor an end comes from it

    publish(early);
    EXPECT_TRUE(wait_until([&] { return early.count("close") == 1; })) << "refused while the first one may be there";

    clock.advance_ms(3000);
    const rtmp_conn_ptr again = publish(back);
    graph.wait_for("rtmp_server_publish", "create", 2);
    graph.wait_for("rtmp_server_publish", "destroy");
    ASSERT_EQ(rtmp_send_media(*again, false, {hex(avc_header)}, 40), 0);
    ASSERT_EQ(rtmp_send_media(*again, false, {hex("17 01 000000 00000001 65")}, 80), 0);
    EXPECT_TRUE(wait_until([&] { return sink.samples("video").size() >= 3; })) << "its media reaches the viewers";
    EXPECT_EQ(back.count("close"), 0u);
}

/// A picture of 60,000 bytes.
const byte_vector large_frame = [] {
    byte_vector frame;
    byte_writer(frame).be32(60'000).u8(0x65).zeros(59'999);
    return frame;
}();

/// A player of the graph's server, and a video source for it.
struct served {
    explicit served(const media_type_desc& type) : source(graph, "name=/live/cam", type) {
        graph.wait_for("test_source", "ctrl.idr");
    }

    std::vector<std::string> controls() const {
        std::vector<std::string> names;
        for (const recorded_event& event : graph.events()) {
            if (event.channel_class == "test_source" && event.name.starts_with("ctrl.")) {
                names.push_back(event.name.substr(5));
            }
        }
        return names;
    }
    bool has_control(const char* name) const { return std::ranges::count(controls(), name) != 0; }

    /// Writes large pictures until `done`, as a source does that a stalled player cannot keep up with.
    void flood_until(const std::function<bool()>& done) const {
        for (int i = 0; !done(); ++i) {
            ASSERT_LT(i, 2000);
            ASSERT_EQ(source.write(large_frame), 0);
        }
    }

    rtmp_graph graph;
    library_peer player;
    rtmp_conn_ptr conn = player.connect(graph.port);
    test_source source;
};

const byte_vector empty_h264_block(video_h264_fmt::size);
const media_type_desc h264_type{"video", "h264/nal", video_h264_fmt::size, empty_h264_block};
const byte_vector key_frame =
    hex("00000002 09f0 00000004 6742001e 00000002 68ce 00000001 06 00000001 65 00000002 6501");
const byte_vector later_frame = hex("00000001 41");

TEST(rtmp_send_channel, starts_at_a_key_frame_and_follows_the_parameter_sets_in_the_stream) {
    served to(h264_type);
    for (int i = 0; i < 33; ++i) to.source.write(later_frame, UINT32_MAX - 9);
    EXPECT_THAT(to.controls(), ElementsAre("idr", "mbw", "idr", "idr"))
        << "when linked, the start rate when the player takes the stream, and for the first and the 33rd";
    EXPECT_EQ(to.graph.events("test_source", "ctrl.mbw").at(0).param("kbps"), "300");

    to.source.write(key_frame, 30);
    to.source.write(later_frame, UINT32_MAX - 50);
    to.source.write(hex("fffffffd 41"), 70);
    to.source.write(hex("00000002 6764"), 70);
    to.source.write(key_frame, 110);
    to.source.write(hex("00000004 6764001f 00000001 65"), 150);
    EXPECT_THAT(to.player.wait_for_messages(6),
                ElementsAre("40:" + pack_bin2hex(hex(avc_header)), "40:17010000000000000165000000026501",
                            "0:27010000000000000141", "120:17010000000000000165000000026501",
                            "160:17000000000164001fffe100046764001f01000268ce", "160:17010000000000000165"));
}

TEST(rtmp_send_channel, players_share_each_picture_and_see_it_at_the_time_of_their_own_start) {
    // Pictures of more than one chunk, whose messages the player's reader can only take apart if each is whole.
    const auto picture = [](uint32_t seed) {
        byte_vector frame;
        byte_writer(frame).be32(9000).u8(0x41).put(random_bytes(8999, seed));
        return frame;
    };
    const byte_vector first_picture = picture(1), second_picture = picture(2);
    const auto seen = [](uint32_t time, const byte_vector& frame) {
        byte_vector body = hex("27 01 000000");
        byte_writer(body).put(frame);
        return std::to_string(time) + ':' + pack_bin2hex(byte_span(body).first(64));
    };
    const std::string key = "17010000000000000165000000026501";

    served to(h264_type);
    to.source.write(key_frame, 1000);
    to.source.write(first_picture, 1040);
    ASSERT_EQ(to.player.wait_for_messages(3).size(), 3u);
    library_peer late;
    late.connect(to.graph.port);
    to.graph.wait_for("test_source", "ctrl.idr", 2);
    to.source.write(key_frame, 1080);
    to.source.write(second_picture, 1120);
    to.source.write(key_frame, 1160);

    EXPECT_THAT(late.wait_for_messages(4),
                ElementsAre(StartsWith("0:1700"), "0:" + key, seen(40, second_picture), "80:" + key));
    const std::vector<std::string> first = to.player.wait_for_messages(6);
    EXPECT_THAT(std::vector(first.begin() + 1, first.end()),
                ElementsAre("0:" + key, seen(40, first_picture), "80:" + key, seen(120, second_picture), "160:" + key));
}

TEST(rtmp_send_channel, keeps_time_rising_for_its_player_when_a_new_source_starts_from_0) {
    rtmp_graph graph;
    library_peer player;
    player.connect(graph.port);
    {
        const test_source first(graph, "name=/live/cam", h264_type);
        graph.wait_for("test_source", "ctrl.idr");
        first.write(key_frame, 5000);
        first.write(later_frame, 5040);
        ASSERT_EQ(player.wait_for_messages(3).size(), 3u);
    }
    const test_source next(graph, "name=/live/cam", h264_type);
    graph.wait_for("test_source", "ctrl.idr", 2);
    next.write(key_frame, 0);
    next.write(later_frame, 40);
    next.write(later_frame, 80);
    const std::vector<std::string> got = player.wait_for_messages(6);
    ASSERT_EQ(got.size(), 6u);
    std::vector<uint32_t> times;
    for (const std::string& message : got) times.push_back(std::stoul(message.substr(0, message.find(':'))));
    EXPECT_GT(times[3], 40u);
    EXPECT_EQ(times[4], times[3] + 40);
    EXPECT_EQ(times[5], times[3] + 80);
}

TEST(rtmp_send_channel, tags_sorenson_nellymoser_and_aac_and_sends_each_new_aac_configuration) {
    served to({"video", "flv1"});
    to.source.write(hex("a1"), 0, true);
    to.source.write(hex("a2"), 1);
    const test_source nellymoser(to.graph, "name=/live/cam", {"audio", "nellymoser"});
    nellymoser.write(hex("e1"), 2);

    const test_source aac(to.graph, "name=/live/cam", {"audio", "aac/adts", audio_aac_fmt::size});
    EXPECT_NE(aac.write(hex("fff96040011ffc d0"), 3), 0) << "no configuration yet";
    media_ostream_set_format(aac.ostream(), *audio_aac_fmt{.dec_spec = hex("1408")}.write());
    aac.write(hex("fff960"), 4);
    aac.write(hex("fff96040011ffc d1"), 5);
    // As from a publisher who takes the name with other sound: the peer would go on decoding by the first.
    media_ostream_set_format(aac.ostream(), *audio_aac_fmt{.dec_spec = hex("1190")}.write());
    aac.write(hex("fff94c80011ffc d2"), 6);
    media_ostream_set_format(aac.ostream(), *audio_aac_fmt{.kbps = 96, .dec_spec = hex("1190")}.write());
    aac.write(hex("fff94c80011ffc d3"), 7);
    nellymoser.write(hex("e2"), 8);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> got = to.player.wait_for_messages(0);
        return !got.empty() && got.back() == "8:52e2";
    }));
    EXPECT_THAT(to.player.wait_for_messages(0), ElementsAre("0:12a1", "1:22a2", "2:52e1", "4:af001408", "5:af01d1",
                                                            "6:af001190", "6:af01d2", "7:af01d3", "8:52e2"));
}

TEST(rtmp_send_channel, holds_its_source_while_overloaded_and_resumes_with_header_and_key_frame) {
    served to(h264_type);
    to.player.stop();
    to.source.write(key_frame);
    ASSERT_NO_FATAL_FAILURE(
        to.flood_until([&] { return !to.graph.events("test_source", "ctrl.overload_discard").empty(); }));
    EXPECT_THAT(to.controls(), testing::IsSupersetOf({"mbw", "pause"}));
    EXPECT_EQ(to.controls().at(2), "pause");
    to.source.write(later_frame);
    to.source.write(hex("00000004 6764001f 00000001 65"));
    EXPECT_EQ(std::ranges::count(to.controls(), "idr"), 1) << "none while it would be discarded";

    to.player.start();
    ASSERT_TRUE(wait_until([&] { return to.controls().back() == "play"; }));
    to.source.write(later_frame, 20);
    EXPECT_EQ(to.controls().back(), "idr");
    to.source.write(hex("00000001 65"), 40);
    const auto arrived = [&](const std::string& message) {
        return std::ranges::any_of(to.player.wait_for_messages(0),
                                   [&](const std::string& got) { return got.ends_with(message); });
    };
    ASSERT_TRUE(wait_until([&] { return arrived("40:17010000000000000165"); }));
    EXPECT_TRUE(arrived(":17000000000164001fffe100046764001f01000268ce"));
    EXPECT_FALSE(arrived(":27010000000000000141"));
}

TEST(rtmp_send_channel, never_holds_a_shared_source_and_releases_what_it_held_when_it_ends) {
    served shared(h264_type);
    library_peer healthy;
    healthy.connect(shared.graph.port);
    shared.graph.wait_for("test_source", "ctrl.idr", 2);
    shared.player.stop();
    shared.source.write(key_frame);
    // At the pace of the player that reads, which is then never overloaded itself.
    const auto discards = [&] { return shared.graph.events("test_source", "ctrl.overload_discard").size(); };
    for (int i = 0; i < 30 || discards() == 0; ++i) {
        ASSERT_LT(i, 2000);
        const size_t received = healthy.message_count();
        ASSERT_EQ(shared.source.write(large_frame), 0);
        ASSERT_TRUE(wait_until([&] { return healthy.message_count() > received; }));
    }
    EXPECT_FALSE(shared.has_control("pause")) << "the other player is reading";
    EXPECT_EQ(discards(), 1u) << "said once, not per message";

    served alone(h264_type);
    alone.player.stop();
    alone.source.write(key_frame);
    ASSERT_NO_FATAL_FAILURE(alone.flood_until([&] { return alone.has_control("pause"); }));
    rtmp_destroy_conn(*alone.conn);
    EXPECT_TRUE(wait_until([&] { return alone.controls().back() == "play"; })) << "its pause ends with it";
}

TEST(rtmp_send_channel, lets_the_source_that_it_paused_run_again_for_a_player_who_joins) {
    served stalled(h264_type);
    stalled.player.stop();
    stalled.source.write(key_frame);
    ASSERT_NO_FATAL_FAILURE(stalled.flood_until([&] { return stalled.has_control("pause"); }));

    library_peer joining;
    joining.connect(stalled.graph.port);
    ASSERT_TRUE(wait_until([&] { return std::ranges::count(stalled.controls(), "play") == 1; }));
    stalled.source.write(key_frame);
    EXPECT_TRUE(wait_until([&] { return joining.message_count() == 2; })) << "the parameter sets and the picture";

    rtmp_destroy_conn(*stalled.conn);
    stalled.graph.wait_for("rtmp_server_play", "destroy");
    EXPECT_THAT(stalled.controls(), testing::Contains("pause").Times(1));
    EXPECT_THAT(stalled.controls(), testing::Contains("play").Times(1)) << "its pause ended once";
}

/// The player asks for twenty times the clip's rate, as one of our engines does when its user gives it that much room.
TEST(rtmp_send_channel, plays_a_file_at_its_own_pace_whatever_rate_the_link_could_carry) {
    const temp_dir scratch;
    make_clip(scratch / "clip.mp4", {.seconds = 3, .width = 96, .height = 64, .audio = false, .extra = "-b:v 100k"});
    rtmp_graph graph(free_port(), {{"fmp4.a", fmp4_factory_entry}});
    library_peer player;
    const rtmp_conn_ptr conn = player.connect(graph.port);
    graph.wait_for("rtmp_server_play", "create");
    ASSERT_TRUE(graph.create("mp4_read", "name=/live/cam\nsrc=file://" + scratch / "clip.mp4"));

    ASSERT_GE(player.wait_for_messages(2).size(), 2u);
    const auto start = std::chrono::steady_clock::now();
    const json_ptr rate = json_create_object();
    json_create_string(rate.get(), "kbps", "2000");
    ASSERT_EQ(rtmp_send_ctrl(*conn, {"ctrl", "mbw", rate.get()}), 0);
    const auto played_to = [&](uint32_t ms) {
        const std::vector<std::string> got = player.wait_for_messages(0);
        return std::ranges::any_of(got, [&](const std::string& message) { return std::stoul(message) >= ms; });
    };
    ASSERT_TRUE(wait_until([&] { return played_to(2800); }));
    const auto taken = std::chrono::steady_clock::now() - start;
    EXPECT_GT(taken, std::chrono::milliseconds(2800 * 9 / 10)) << "not more than 10% ahead of its time";
    EXPECT_LT(taken, std::chrono::milliseconds(2800 + 3000)) << "and not held back";
}

TEST(rtmp_send_channel, lets_its_source_play_only_when_neither_paused_nor_overloaded) {
    served to(h264_type);
    for (const char* request : {"pause", "overload_warn", "play", "overload_remove"}) {
        rtmp_send_ctrl(*to.conn, {"ctrl", request});
    }
    to.graph.wait_for("test_source", "ctrl.play");
    EXPECT_THAT(to.controls(), ElementsAre("idr", "pause", "pause", "pause", "play"));
}

/// Plays "live/cam" with the plain handshake and then resets the connection, as a player that is killed or loses its
/// link does.
constexpr const char* resetting_player = R"(exec python3 -c "
import socket, struct
def amf(*values):
    out = b''
    for v in values:
        if v is None: out += b'\x05'
        elif isinstance(v, str): out += b'\x02' + struct.pack('>H', len(v)) + v.encode()
        elif isinstance(v, dict):
            out += b'\x03' + b''.join(struct.pack('>H', len(k)) + k.encode() + amf(x) for k, x in v.items())
            out += b'\x00\x00\x09'
        else: out += b'\x00' + struct.pack('>d', v)
    return out
def command(stream, *values):
    body = amf(*values)
    head = b'\x03\x00\x00\x00' + struct.pack('>I', len(body))[1:] + b'\x14' + struct.pack('<I', stream)
    return head + b'\xc3'.join(body[i:i + 128] for i in range(0, len(body), 128))
s = socket.create_connection(('127.0.0.1', %u))
s.sendall(b'\x03' + bytes(1536))
got = b''
while len(got) < 1 + 2 * 1536: got += s.recv(65536)
s.sendall(got[1:1537])
s.sendall(command(0, 'connect', 1, {'app': 'live', 'tcUrl': 'rtmp://127.0.0.1/live'}) +
          command(0, 'createStream', 2, None) + command(1, 'play', 0, None, 'cam'))
while b'NetStream.Play.Start' not in got: got += s.recv(65536)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
s.close()
print('reset', flush=True)
")";

TEST(frtmp_channels, end_with_a_peer_that_resets_the_connection_and_log_no_error) {
    rtmp_graph graph;
    testing::internal::CaptureStdout();
    peer player(format(resetting_player, graph.port));
    const bool reset = player.wait_for_output("reset");
    const bool ended = graph.wait_for_event("rtmp_server_play", "destroy");
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reset) << player.output();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(graph.events("rtmp_server_play", "create").empty());
    EXPECT_THAT(log, testing::Not(HasSubstr("err:")));
}

TEST(frtmp_channels, may_end_from_either_side_while_samples_flow) {
    rtmp_graph graph;
    const test_source source(graph, "name=/live/cam", h264_type);
    std::atomic<bool> writing = true;
    const jthread writer = jthread_create([&] {
        for (; writing; std::this_thread::yield()) source.write(key_frame);
    });
    for (size_t round = 1; round <= 20; ++round) {
        const test_sink sink(graph, "name=played");
        const auto client = graph.create("rtmp_client_play", "name=played\nsrc=" + local_rtmp_url(graph.port));
        EXPECT_TRUE(sink.wait_for_samples(3));
        const auto server = media_name_get(graph.module(), "/live/cam")->channels.front();
        media_channel_destroy(round % 2 ? *client : *server, nullptr);
        EXPECT_TRUE(wait_until([&] { return !client->alive() && !server->alive(); }));
    }
    writing = false;
}

}  // namespace
}  // namespace jme::test

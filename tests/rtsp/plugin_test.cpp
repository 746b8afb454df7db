// The plug-in in a bare graph: formats, controls and lifetimes.
#include <gmock/gmock.h>

#include <map>
#include <thread>

#include "frtsp/frtsp_init.h"
#include "graph_kit/test_graph.h"
#include "jcore/text/numbers.h"
#include "jmedia_format/format_blocks.h"
#include "jrtsp/rtp_packet.h"
#include "scripted_peer.h"

namespace jme {
namespace {

using namespace test;
using testing::HasSubstr;

const video_h264_fmt video_format{.sps = hex("6742c01e"), .pps = hex("68ce3c80")};
const audio_aac_fmt audio_format{.dec_spec = hex("1210")};
const byte_vector key_picture = hex("00000002 6588");
const byte_vector other_picture = hex("00000002 4188");
const byte_vector sound = hex("fff95080013ffc a1a2");

/// The tracks that the engine says a path will carry, where it knows them.
const std::map<std::string, std::string, std::less<>> carried = {
    {"/video", "video"}, {"/audio", "audio"}, {"/both", "video,audio"}};

class rtsp_plugin : public testing::Test {
protected:
    /// As the engine does, names a server's channel after its path, and says what it will carry.
    static int name_served(media_channel& channel, const ctx_event& event) {
        if (event.name != "create" || event.target != &channel || !channel.src.starts_with('/')) return 0;
        if (channel.src == "/refused") return -1;
        if (const auto tracks = carried.find(channel.src); tracks != carried.end()) {
            media_params_set(channel.params, "media", tracks->second);
        }
        return media_params_set(channel.params, "name", channel.src);
    }

    std::string client(const char* name, const char* path) const {
        return format("name=%s\nsrc=trtsp://127.0.0.1:%d%s", name, port, path);
    }

    scripted_peer connect() const {
        return {netx_connect_by_addr({loopback_ip, port}), [] {}};
    }

    /// A remote client that records video to `path`, and sends each payload as a picture of its own.
    scripted_peer record(const std::string& path, const std::string& fmtp,
                         std::initializer_list<const char*> payloads) {
        scripted_peer peer = connect();
        peer.ask("ANNOUNCE rtsp://h" + path, "Content-Type: application/sdp\r\n",
                 "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:v\na=fmtp:96 " + fmtp + '\n');
        peer.ask("SETUP rtsp://h/v", "Transport: RTP/AVP/TCP\r\n");
        peer.ask("RECORD rtsp://h" + path, "Session: 1\r\n");
        for (uint16_t seq = 0; const char* payload : payloads) {
            byte_vector packet;
            byte_writer(packet).be16(0x80e0).be16(seq).be32(90 * seq).be32(1).put(hex(payload));
            peer.send_frame(0, packet);
            ++seq;
        }
        peer.ask("OPTIONS *");
        return peer;
    }

    test_source video_source(std::string_view params) {
        return {graph, params, {"video", "h264/nal", video_h264_fmt::size, *video_format.write()}};
    }
    test_source audio_source(std::string_view params) {
        return {graph, params, {"audio", "aac/adts", audio_aac_fmt::size, *audio_format.write()}};
    }

    const uint16_t port = free_port();
    test_graph graph{{{"frtsp.a", frtsp_factory_entry}}, {format("rtsp.net.port=%d", port), name_served}};
};

TEST_F(rtsp_plugin, video_starts_at_a_key_frame_and_controls_reach_its_source) {
    const test_source video = video_source("name=/a"), audio = audio_source("name=/a");
    const test_sink sink(graph, "name=far", "video/h264/nal,audio/aac/adts");
    const auto player = graph.create("rtsp_client_play", client("far", "/a"));
    // Sound that shows before the first picture waits with it, so that the tracks start together.
    ASSERT_TRUE(wait_until([&] {
        video.write(other_picture, 1);
        audio.write(sound, 23);
        video.write(key_picture, 40, true);
        video.write(other_picture, 80);
        audio.write(sound, 63);
        // The sound written last may arrive after the pictures.
        return sink.samples("video").size() >= 2 && !sink.samples("audio").empty();
    }));
    EXPECT_FALSE(graph.events("test_source", "ctrl.idr").empty());

    const auto pictures = sink.samples("video");
    EXPECT_EQ(to_vector(pictures[0]->data()), key_picture);
    EXPECT_TRUE(pictures[0]->is_key());
    EXPECT_FALSE(pictures[1]->is_key());
    EXPECT_EQ(pictures[1]->time_stamp, 80u);
    EXPECT_EQ(video_h264_fmt::read(pictures[0]->type().format)->sps, video_format.sps);
    const sample_ref frame = sink.samples("audio").at(0);
    EXPECT_EQ(to_vector(frame->data()), sound);
    EXPECT_EQ(frame->time_stamp, 63u);
    EXPECT_EQ(audio_aac_fmt::read(frame->type().format)->dec_spec, audio_format.dec_spec);

    EXPECT_EQ(send_ctrl(*player, "stop"), 0);
    EXPECT_EQ(send_ctrl(*player, "seek", "time=5\nnote=a\\nb"), 0);
    EXPECT_EQ(send_ctrl(*player, "pause"), 0);
    ASSERT_TRUE(graph.wait_for_event("test_source", "ctrl.pause"));
    const auto seeks = graph.events("test_source", "ctrl.seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].param("time") + seeks[0].param("note"), "5a\nb");
    EXPECT_TRUE(graph.events("test_source", "ctrl.stop").empty());
}

TEST_F(rtsp_plugin, a_player_that_falls_behind_goes_on_at_a_key_picture) {
    const test_source video = video_source("name=/a");
    scripted_peer peer = connect();
    peer.request("DESCRIBE rtsp://h/a", "Accept: application/sdp\r\n");
    ASSERT_THAT(peer.ask("OPTIONS *"), HasSubstr("Public"));
    // Described once the stream has shown no sound for two seconds.
    for (uint32_t time = 0; time <= 2000; time += 40) video.write(key_picture, time, true);
    ASSERT_THAT(peer.next(), HasSubstr("200 OK"));
    peer.ask("SETUP rtsp://h/a/trackID=1", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    ASSERT_THAT(peer.ask("PLAY rtsp://h/a", "Session: 1\r\n"), HasSubstr("200 OK"));

    // Far more than the connection holds, while the player reads nothing.
    byte_vector big;
    byte_writer(big).be32(400'000).u8(0x41).zeros(399'999);
    video.write(key_picture, 0, true);
    const size_t asked = graph.events("test_source", "ctrl.idr").size();
    for (uint32_t time = 40; time <= 40 * 40; time += 40) video.write(big, time);
    EXPECT_GT(graph.events("test_source", "ctrl.idr").size(), asked);

    // The NAL type at the start of each picture, and where packets went missing, up to the reply to a request.
    std::vector<std::string> starts;
    std::optional<uint16_t> next_seq;
    const auto read_all = [&] {
        peer.request("OPTIONS *");
        for (std::string unit; (unit = peer.next()) == "$0";) {
            const auto packet = rtp_parse(peer.frame());
            ASSERT_TRUE(packet);
            if (next_seq && packet->header.seq != *next_seq) starts.push_back("gap");
            next_seq = static_cast<uint16_t>(packet->header.seq + 1);
            const uint8_t type = packet->payload[0] & 0x1f;
            if (type != 28) starts.push_back(std::to_string(type));
            if (type == 28 && (packet->payload[1] & 0x80)) starts.push_back(std::to_string(packet->payload[1] & 0x1f));
        }
    };
    read_all();
    video.write(other_picture, 2000);
    video.write(key_picture, 2040, true);
    video.write(other_picture, 2080);
    read_all();
    const auto gap = std::ranges::find(starts, "gap");
    ASSERT_NE(gap, starts.end()) << testing::PrintToString(starts);
    EXPECT_EQ(starts.front(), "5");
    EXPECT_EQ(*std::next(gap), "5");
    EXPECT_EQ(std::ranges::count(starts, "gap"), 1);
}

TEST_F(rtsp_plugin, a_missing_track_is_waited_for_two_seconds_unless_its_source_declares_it) {
    // Pictures 40 ms apart; the sound's source is linked from the start with its format, or from the given picture on
    // (a publisher whose first sound comes late), or never.
    const struct {
        const char* name;
        bool declared;
        int sound_from;  ///< the picture before which the sound's source appears and sends; 0 for none
        int described_at;
        bool audio;
    } cases[] = {
        {"declared", true, 0, 14, true},
        {"late sound", false, 30, 30, true},
        {"no sound", false, 0, 51, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_source video = video_source("name=/a");
        const auto block = *audio_format.write();
        const media_type_desc sound_type{"audio", "aac/adts", audio_aac_fmt::size, block};
        std::optional<test_source> audio;
        if (c.declared) audio.emplace(graph, "name=/a", sound_type);
        scripted_peer peer = connect();
        peer.request("DESCRIBE rtsp://h/a", "Accept: application/sdp\r\n");
        ASSERT_THAT(peer.ask("OPTIONS *"), HasSubstr("Public"));
        int described_at = 0;
        for (int picture = 1; picture <= 60 && described_at == 0; ++picture) {
            const auto time = static_cast<uint32_t>(40 * (picture - 1));
            if (picture == c.sound_from) {
                audio.emplace(graph, "name=/a", sound_type);
                audio->write(sound, time);
            }
            video.write(key_picture, time, true);
            // The reply to the DESCRIBE, if it has been given, comes before that to the OPTIONS.
            if (peer.ask("OPTIONS *").find("Public") == std::string::npos) described_at = picture;
        }
        EXPECT_EQ(described_at, c.described_at);
        EXPECT_THAT(peer.body(), HasSubstr("m=video"));
        EXPECT_EQ(peer.body().find("m=audio") != std::string::npos, c.audio) << peer.body();
    }
}

TEST_F(rtsp_plugin, a_sender_describes_the_tracks_that_it_is_said_to_carry_as_soon_as_it_has_seen_them) {
    // Both sources exist and link; the silent one is a microphone that has not started, or has none to start.
    const struct {
        const char* path;
        const char* samples;  ///< 'v' a picture, 'a' a sound
        size_t described_at;
        bool video, audio;
    } cases[] = {
        {"/video", "vvv", 1, true, false},
        {"/audio", "aaa", 1, false, true},
        {"/both", "vvva", 4, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string name = std::string("name=") + c.path;
        const test_source video = video_source(name), audio = audio_source(name);
        scripted_peer peer = connect();
        peer.request(std::string("DESCRIBE rtsp://h") + c.path, "Accept: application/sdp\r\n");
        ASSERT_THAT(peer.ask("OPTIONS *"), HasSubstr("Public"));
        size_t written = 0;
        for (const char sample : std::string_view(c.samples)) {
            sample == 'v' ? video.write(key_picture, 0, true) : audio.write(sound, 0);
            ++written;
            // The reply to the DESCRIBE, if it has been given, comes before that to the OPTIONS.
            if (peer.ask("OPTIONS *").find("Public") == std::string::npos) break;
        }
        EXPECT_EQ(written, c.described_at);
        EXPECT_EQ(peer.body().find("m=video") != std::string::npos, c.video) << peer.body();
        EXPECT_EQ(peer.body().find("m=audio") != std::string::npos, c.audio) << peer.body();
    }
}

TEST_F(rtsp_plugin, parameter_sets_come_from_the_sdp_or_else_from_the_stream) {
    const std::string hexadecimal = "sprop-parameter-sets=Njc0MmMwMWU=,NjhjZTNjODA=";
    const struct {
        std::string fmtp;
        const char* sps_in_stream;
        size_t pictures, packets;
        const char* sps;
    } cases[] = {
        {"sprop-parameter-sets=Z0LAHg,aM48gA", "6742c0ff", 4, 4, "6742c01e"},
        {"packetization-mode=1", "6742c0ff", 2, 0, "6742c0ff"},
        {hexadecimal, "6742c01e", 3, 2, "6742c01e"},
        {hexadecimal, "6742c0ff", 2, 0, "6742c0ff"},
    };
    for (int number = 0; const auto& [fmtp, sps_in_stream, pictures, packets, sps] : cases) {
        const std::string path = format("/%d", ++number);
        const test_sink sink(graph, "name=" + path, "video/h264/nal"),
            packet_sink(graph, "name=" + path, "video/h264/rtp");
        const scripted_peer peer = record(path, fmtp, {"4188", sps_in_stream, "68ce3cff", "6588"});
        ASSERT_EQ(sink.samples().size(), pictures) << number;
        EXPECT_EQ(packet_sink.samples().size(), packets) << number;
        EXPECT_EQ(pack_bin2hex(video_h264_fmt::read(sink.samples()[0]->type().format)->sps), sps) << number;
    }
}

TEST_F(rtsp_plugin, a_channel_and_its_session_end_together) {
    EXPECT_FALSE(graph.create("rtsp_client_play", "name=a"));
    EXPECT_FALSE(graph.create("rtsp_client_record", "name=a\nsrc=rtsp:///a"));
    const auto refused = graph.create("rtsp_client_play", client("a", "/refused"));
    EXPECT_TRUE(wait_until([&] { return !refused || !refused->alive(); }));

    const test_source video = video_source("name=near");
    const test_sink sink(graph, "name=/a", "video/h264/nal");
    for (size_t round = 1; round <= 10; ++round) {
        const auto recorder = graph.create("rtsp_client_record", client("near", "/a"));
        const std::jthread writer([&](const std::stop_token& stop) {
            for (uint32_t time = 0; !stop.stop_requested(); time += 40) {
                video.write(key_picture, time, true), std::this_thread::sleep_for(100us);
            }
        });
        ASSERT_TRUE(sink.wait_for_samples(sink.samples().size() + 1));
        const auto server = media_name_get(graph.module(), "/a")->channels.at(0);
        media_channel_destroy(round % 2 == 0 ? *recorder : *server, nullptr);
        ASSERT_TRUE(graph.wait_for_event("rtsp_server_record", "destroy", round));
        ASSERT_TRUE(wait_until([&] { return !recorder->alive(); }));
    }
}

TEST_F(rtsp_plugin, user_and_password_replace_those_of_the_url) {
    const uint16_t remote_port = free_port();
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, remote_port});
    graph.create("rtsp_client_record", format("src=rtsp://a:b@127.0.0.1:%d/\nuser=me\npassword=pw", remote_port));
    os::socket connection;
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(connection = netx_accept(listener)); }));
    EXPECT_THAT(scripted_peer(std::move(connection), [] {}).next(), HasSubstr("Basic bWU6cHc="));
}

TEST_F(rtsp_plugin, a_taken_port_leaves_a_client) {
    test_graph second({{"frtsp.a", frtsp_factory_entry}}, {format("rtsp.net.port=%d", port)});
    const auto player = second.create("rtsp_client_play", client("a", "/a"));
    EXPECT_TRUE(graph.wait_for_event("rtsp_server_play", "create"));
}

}  // namespace
}  // namespace jme

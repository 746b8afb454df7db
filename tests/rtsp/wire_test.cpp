// What needs no socket: SDP, RTP, header values and the splitting of a connection's input.
#include <gmock/gmock.h>

#include "jcore/log/printf_ex.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jrtsp/rtcp.h"
#include "jrtsp/rtp_decode_times.h"
#include "jrtsp/rtsp_input.h"
#include "jrtsp/rtsp_rtp_channel.h"
#include "jrtsp/rtsp_text.h"
#include "jrtsp/rtsp_transport.h"
#include "jsdp/sdp_h264.h"
#include "support/support.h"

namespace jme {
namespace {

using test::hex;
using testing::ElementsAre;
using testing::IsEmpty;
using texts = std::vector<std::string>;

constexpr char video_sdp[] = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
constexpr char audio_sdp[] = "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/44100/2\n";

TEST(sdp, is_written_with_padding_and_the_real_formats) {
    const byte_vector sps = hex("6742c01e"), pps = hex("68ce3c80"), config = hex("1210");
    sdp_h264_info info{"tavrelon", "sample", pps, sps, 25, 96, config, 97};
    const std::string head = "v=0\r\no=tavrelon 0 0 IN IP4 0.0.0.0\r\ns=sample\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
    const std::string video =
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=framerate:25\r\na=fmtp:96 profile-level-id=42C01E; "
        "packetization-mode=1; sprop-parameter-sets=Z0LAHg==,aM48gA==\r\na=control:trackID=1\r\n";
    const std::string audio =
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\na=fmtp:97 streamtype=5;profile-level-id=15;"
        "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1210\r\na=control:trackID=2\r\n";
    EXPECT_EQ(sdp_h264_create(info), head + video + audio);
    info.frame_rate = 0;
    EXPECT_EQ(sdp_h264_create(info)->find("framerate"), std::string::npos);
    info.sps = byte_span(sps).first(2);
    EXPECT_FALSE(sdp_h264_create(info));
    info.pps = {};
    EXPECT_EQ(sdp_h264_create(info), head + audio);
}

TEST(rtcp, reports_are_read_back_and_malformed_ones_end_the_reading) {
    const rtcp_sender_info info{0x01020304, ntp_from_unix_us(1'000'000), 90'000, 7, 700};
    const byte_vector report = rtcp_write_sender_report(info);
    EXPECT_EQ(report.size() % 4, 0u);
    const rtcp_summary read = rtcp_parse(report);
    ASSERT_TRUE(read.valid && read.sender);
    EXPECT_EQ(read.sender->ssrc, info.ssrc);
    EXPECT_EQ(read.sender->ntp >> 32, 2'208'988'801u);
    EXPECT_EQ(read.sender->rtp_time, 90'000u);
    EXPECT_EQ(read.sender->octets, 700u);
    EXPECT_FALSE(read.bye);

    EXPECT_TRUE(rtcp_parse(rtcp_write_bye(1)).bye);
    EXPECT_FALSE(rtcp_parse(rtcp_write_receiver_report(1, rtcp_report_block{.source = 2})).sender);
    byte_vector cut = report;
    cut.resize(20);
    EXPECT_FALSE(rtcp_parse(cut).sender);
    EXPECT_FALSE(rtcp_parse(hex("00c90001 00000001")).valid);
    EXPECT_EQ(ntp_diff_ms(ntp_add_ms(info.ntp, 1'234), info.ntp), 1'234);
    EXPECT_EQ(ntp_diff_ms(info.ntp, ntp_add_ms(info.ntp, 5)), -5);
}

TEST(sdp, lines_go_to_the_session_or_to_the_last_media) {
    const auto sdp = sdp_create(
        "v=0\r\n c=IN IP4 10.0.0.1\nt=1 2\nr=7d 1h 0 25h\na=recvonly\nx?\nm=video 0  RTP/AVP 96 97\r\nb=AS:500\r\n"
        "k=clear:k\na=rtpmap:97 VP8/1\na=rtpmap:96 H264/90000\na=fmtp:96 A=1; b=x==\na=control:rtsp://h/1");
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->connection.address, "10.0.0.1");
    EXPECT_EQ(sdp->times.at(0).stop, "2");
    EXPECT_EQ(sdp->repeat.duration, "1h");
    EXPECT_EQ(sdp->attributes.size(), 1u);
    const sdp_media& media = sdp->medias.at(0);
    EXPECT_EQ(media.format, "96");
    EXPECT_EQ(media.bandwidths.at(0).value, "500");
    EXPECT_EQ(media.key.method, "clear");
    EXPECT_EQ(sdp_media_rtpmap(media)->encoding, "H264");
    EXPECT_EQ(sdp_media_format_param(media, "B"), "x==");
    EXPECT_EQ(sdp_media_find_attr(media, "control")->value, "rtsp://h/1");
    EXPECT_FALSE(sdp_create("v=0\na="));
}

TEST(sdp, parameter_sets_are_read_tolerantly) {
    const struct {
        std::string value;
        int result;
        const char *sps, *pps;
    } cases[] = {
        {"Z0LAHg,aM48gA\r\n", 0, "6742c01e", "68ce3c80"},
        {"Z0LAHg==, aM48gA==,aM48gQ==;x=1", 0, "6742c01e", "68ce3c80"},
        {"Z0LAHg\na=control:1\n", 0, "6742c01e", ""},
        {"Z0LAHg;packetization-mode=1\n", 0, "6742c01e", ""},
        {"Z0LAHg,aM48gA", -2, "", ""},
        {std::string(176, 'A') + ",aM48gA\n", -2, "", ""},
    };
    for (const auto& [value, result, sps, pps] : cases) {
        video_h264_fmt fmt;
        EXPECT_EQ(get_sps_pps("a=fmtp:96 sprop-parameter-sets=" + value, fmt), result) << value;
        EXPECT_EQ(pack_bin2hex(fmt.sps) + ',' + pack_bin2hex(fmt.pps), std::string(sps) + ',' + pps) << value;
    }
    video_h264_fmt fmt;
    EXPECT_EQ(get_sps_pps(video_sdp, fmt), -1);
}

TEST(sdp, the_audio_config_is_that_of_the_aac_track) {
    const auto config_of = [](const std::string& params) {
        audio_aac_fmt fmt;
        const std::string others =
            "m=audio 0 RTP/AVP 0\nm=audio 0 RTP/AVP 98\na=rtpmap:98 MP4A-LATM/1\na=fmtp:98 config=40\n";
        return get_audio_config(others + audio_sdp + "a=fmtp:96 " + params, fmt) == 0 ? pack_bin2hex(fmt.dec_spec)
                                                                                      : "none";
    };
    EXPECT_EQ(config_of("mode=AAC-hbr; Config=12Ab;x=1"), "12ab");
    EXPECT_EQ(config_of("config=b08"), "0b08");
    EXPECT_EQ(config_of("config=" + std::string(32, '1')), std::string(32, '1'));
    EXPECT_EQ(config_of("config=" + std::string(34, '1')), "none");
    EXPECT_EQ(config_of("config=12x4"), "none");
    EXPECT_EQ(config_of("mode=AAC-hbr"), "none");
}

/// One track, with its packets and units as plain bytes and text.
struct track {
    explicit track(const std::string& sdp) : track(sdp_create(sdp)->medias.at(0)) {}
    explicit track(const sdp_media& media) : channel(media, rtsp_rtp_channel::media_of(media)) {}

    std::vector<byte_vector> send(byte_span sample, uint32_t ms = 0) {
        std::vector<byte_vector> packets;
        for (const rtp_out_packet& packet : channel.packetize(sample, ms)) {
            byte_writer(packets.emplace_back()).put(packet.head()).put(packet.body());
        }
        return packets;
    }

    void receive(byte_span packet) {
        channel.receive(packet, timeline, 0, [this](const rtsp_media_data& unit) {
            if (unit.format == rtsp_format::video_rtp) {
                key_packets += unit.key ? 'K' : '-';
            } else {
                units.push_back(
                    format("%u %s%s", unit.timestamp, pack_bin2hex(unit.data).c_str(), unit.key ? " key" : ""));
                times.push_back(format("%u%+d", unit.timestamp, unit.composition_offset));
            }
        });
    }

    rtsp_rtp_channel channel;
    rtp_timeline timeline;
    texts units;
    texts times;  ///< "decoding time+offset"
    std::string key_packets;
};

/// "seq time marker payload"
byte_vector packet_of(std::string_view text) {
    const auto number = [&] { return *parse_unsigned<uint32_t>(take_until(text, " ")); };
    const uint32_t seq = number(), time = number(), marker = number();
    byte_vector packet;
    byte_writer(packet).u8(0x80).u8(96 | marker << 7).be16(seq).be32(time).be32(1).put(hex(text));
    return packet;
}

byte_vector sample_of(std::initializer_list<std::pair<uint8_t, size_t>> units) {
    byte_vector sample;
    for (const auto& [header, size] : units) {
        byte_writer(sample).be32(size).u8(header).put(test::random_bytes(size - 1));
    }
    return sample;
}

TEST(rtp, the_payload_lies_between_extension_and_padding) {
    const byte_vector full = hex("b1e00001 00000002 00000003 cccccccc beef0001 eeeeeeee 4199 000003");
    EXPECT_EQ(to_vector(rtp_parse(full)->payload), hex("4199"));
    for (const char* bad : {"80e00001 00000002 00000003", "82e00001 00000002 00000003 cccccccc 41",
                            "90e00001 00000002 00000003 beef0002 41", "a0e00001 00000002 00000003 4109",
                            "40e00001 00000002 00000003 41"}) {
        EXPECT_FALSE(rtp_parse(hex(bad))) << bad;
    }
}

TEST(rtp, a_picture_is_cut_at_the_mtu_and_marked_once) {
    track sender(video_sdp), receiver(video_sdp);
    const byte_vector sample = sample_of({{0x67, 10}, {0x65, 1000}, {0x65, 1001}});
    texts layout;
    for (const byte_vector& bytes : sender.send(sample, 1000)) {
        const rtp_packet packet = *rtp_parse(bytes);
        EXPECT_EQ(packet.header.timestamp, 90'000u);
        layout.push_back(format("%zu %02x %d", bytes.size(), packet.payload[0], packet.header.marker));
        receiver.receive(bytes);
    }
    EXPECT_THAT(layout, ElementsAre("22 67 0", "1012 65 0", "1012 7c 0", "16 7c 1"));
    EXPECT_THAT(receiver.units, ElementsAre("1000 " + pack_bin2hex(sample) + " key"));
    EXPECT_EQ(sender.send(hex("00000002 4101 00000000 00000009 4102")).size(), 1u);
}

/// Parameter sets that come on their own open the access unit of the picture after them, whose time they take.
TEST(rtp, parameter_sets_alone_go_with_the_next_picture) {
    track sender(video_sdp), receiver(video_sdp);
    const byte_vector sets = sample_of({{0x67, 10}, {0x68, 4}});
    EXPECT_THAT(sender.send(sets, 920), IsEmpty());
    const byte_vector key = sample_of({{0x65, 1000}});
    texts layout;
    for (const byte_vector& bytes : sender.send(key, 1000)) {
        const rtp_packet packet = *rtp_parse(bytes);
        layout.push_back(format("%u %02x %d", packet.header.timestamp, packet.payload[0], packet.header.marker));
        receiver.receive(bytes);
    }
    EXPECT_THAT(layout, ElementsAre("90000 67 0", "90000 68 0", "90000 65 1"));
    byte_vector whole = sets;
    whole.insert(whole.end(), key.begin(), key.end());
    EXPECT_THAT(receiver.units, ElementsAre("1000 " + pack_bin2hex(whole) + " key"));
    // Once sent, they do not come again with the picture after.
    EXPECT_EQ(sender.send(sample_of({{0x41, 20}}), 1040).size(), 1u);
}

TEST(rtp, video_recovers_at_the_next_whole_unit) {
    const struct {
        const char* what;
        texts packets, units;
    } cases[] = {
        {"fragments across the wrap",
         {"65535 90 0 7c8501", "0 90 0 7c0502", "1 90 1 7c4503"},
         {"1 0000000465010203 key"}},
        {"a lost middle", {"1 0 0 5c8101", "3 0 1 5c4103", "4 90 0 5c8104", "5 90 1 5c4105"}, {"1 00000003410405"}},
        {"a lost end", {"1 0 0 5c8101", "3 90 0 5c8104", "4 90 1 5c4105"}, {"1 00000003410405"}},
        {"a lost start", {"2 0 0 5c0102", "3 0 1 5c4103", "4 90 1 4104"}, {"1 000000024104"}},
        {"a short fragment", {"1 0 0 5c8101", "2 0 0 5c", "3 0 1 5c4103", "4 90 1 4104"}, {"1 000000024104"}},
        {"an empty packet", {"1 0 0 5c8101", "2 0 0 ", "3 0 1 5c4103", "4 90 1 4104"}, {"1 000000024104"}},
        {"a lost marker", {"1 0 0 4101", "3 90 1 4103"}, {"0 000000024101", "1 000000024103"}},
        {"one slice of three lost", {"1 0 0 4101", "2 0 0 5c8102", "4 0 1 4104"}, {"0 000000024101000000024104"}},
        {"an aggregate, cut short", {"1 0 1 18 00026701 0000 00026502 0009aa"}, {"0 000000026701000000026502 key"}},
        {"a marker on each unit", {"1 0 1 6701", "2 0 1 6502"}, {"0 000000026701000000026502 key"}},
        {"other packetization modes", {"1 0 0 190000", "2 0 0 1dc501", "3 0 1 4101"}, {"0 000000024101"}},
        {"time across the wrap",
         {"1 4294967040 1 4101", "2 3344 1 4102"},
         {"47721856 000000024101", "47721896 000000024102"}},
    };
    for (const auto& [what, packets, units] : cases) {
        track receiver(video_sdp);
        for (const std::string& packet : packets) receiver.receive(packet_of(packet));
        EXPECT_EQ(receiver.units, units) << what;
    }
}

TEST(rtp, a_unit_without_end_is_given_up) {
    track receiver(video_sdp);
    const std::string piece(2 * 60'000, '7');
    byte_vector middle = packet_of("0 0 0 5c01" + piece);
    receiver.receive(packet_of("0 0 0 5c8101"));
    for (uint8_t seq = 1; seq < 200; ++seq) {
        middle[3] = seq;
        receiver.receive(middle);
    }
    receiver.receive(packet_of("200 0 1 5c4101"));
    receiver.receive(packet_of("201 90 1 4101"));
    EXPECT_THAT(receiver.units, ElementsAre("1 000000024101"));
}

TEST(rtp, only_the_packet_that_starts_an_idr_picture_is_key) {
    track receiver(video_sdp);
    for (const char* payload : {"6788", "6588", "6522", "7c8588", "7c0588", "7c8522", "180002670100026588", "4188"}) {
        receiver.receive(packet_of(std::string("1 0 0 ") + payload));
    }
    EXPECT_EQ(receiver.key_packets, "-K-K--K-");
}

TEST(rtp, forwarding_closes_its_own_gaps_but_shows_losses) {
    track sender(video_sdp);
    std::vector<rtp_header> sent;
    for (const char* packet : {"7 905 1 4101", "8 995 0 6701", "9 995 0 6801", "10 995 1 6501", "12 1085 0 4101"}) {
        for (const byte_vector& bytes : sender.send(packet_of(packet), 10)) sent.push_back(rtp_parse(bytes)->header);
    }
    texts steps;
    for (const rtp_header& header : sent) {
        EXPECT_EQ(header.ssrc, sender.channel.ssrc());
        steps.push_back(
            format("%d %u %d", static_cast<uint16_t>(header.seq - sent[0].seq), header.timestamp, header.marker));
    }
    EXPECT_THAT(steps, ElementsAre("0 905 1", "1 995 1", "3 1085 0"));
}

/// "K" marks a key picture.
TEST(rtp, decoding_times_rise_with_the_least_delay_that_the_reordering_needs) {
    const std::string pyramid = "K80 240 160 120 200 400 320 280 360 440";
    const struct {
        const char* what;
        std::optional<int32_t> declared;
        int32_t frame_ms;
        std::string shown;
        std::vector<int64_t> decoded;
    } cases[] = {
        {"no B pictures", 0, 40, "K0 40 80 K120 160", {0, 40, 80, 120, 160}},
        {"nothing declared, nothing reordered", std::nullopt, 0, "K0 40 80 120", {0, 40, 80, 120}},
        {"declared", 2, 40, pyramid, {0, 40, 80, 120, 160, 200, 240, 280, 320, 360}},
        {"declared, no frame time", 2, 0, pyramid, {78, 79, 80, 120, 160, 200, 240, 280, 320, 360}},
        {"learned", std::nullopt, 0, pyramid, {80, 240, 241, 242, 243, 244, 245, 280, 320, 360}},
        {"declared too shallow", 1, 40, pyramid, {40, 80, 160, 161, 200, 240, 320, 321, 360, 400}},
        {"declared, with jittery stamps", 0, 40, "K0 40 81 79 120", {0, 40, 81, 82, 120}},
        {"the clock jumps back at a key picture", 0, 40, "K1000 1040 1080 K0 40", {1000, 1040, 1080, 0, 40}},
        {"the clock jumps back between key pictures", 1, 40, "K1000 1080 1040 40 0", {960, 1000, 1040, 0, 1}},
    };
    for (const auto& [what, declared, frame_ms, shown, decoded] : cases) {
        rtp_decode_times times;
        times.set_declared(declared, frame_ms);
        std::vector<int64_t> got;
        for (std::string_view picture : split(shown, " ")) {
            const bool key = picture.starts_with('K');
            const int64_t at = *str_to_int64(picture.substr(key ? 1 : 0));
            got.push_back(at - times.composition_offset(at, key));
        }
        EXPECT_EQ(got, decoded) << what;
    }
}

TEST(rtp, the_sequence_parameter_set_tells_how_far_pictures_are_reordered) {
    // From x264 with one B picture in a row: it shows at most one picture late, and pictures last 40 ms.
    const std::string sps = "6764000aacec426c0440000003004000000c83c4894e";
    const std::string described = format("%sa=fmtp:96 packetization-mode=1;sprop-parameter-sets=%s,aOvjyyLA\n",
                                         video_sdp, basex_encode(hex(sps), basex_pad)->c_str());
    // When they show, in frames from the first. They come in this order, and each B picture shows before the one
    // that came before it.
    const auto play = [](track& receiver, uint32_t first, const std::string& before = {}) {
        uint16_t seq = 0;
        if (!before.empty()) receiver.receive(packet_of(format("%u %u 0 %s", seq++, first, before.c_str())));
        receiver.receive(packet_of(format("%u %u 1 6588", seq++, first)));
        for (const uint32_t frame : {2, 1, 4, 3}) {
            receiver.receive(packet_of(format("%u %u 1 %s", seq++, first + frame * 3600, frame % 2 ? "0101" : "4101")));
        }
    };
    const texts expected = {"960+40", "1000+80", "1040+0", "1080+80", "1120+0"};

    track from_description(described);
    play(from_description, 90'000);
    EXPECT_EQ(from_description.times, expected);

    track in_stream(video_sdp);
    play(in_stream, 90'000, sps);
    EXPECT_EQ(in_stream.times, expected);

    track across_the_wrap(described);
    play(across_the_wrap, 0 - 3 * 3600);
    texts offsets;
    for (const std::string& time : across_the_wrap.times) offsets.push_back(time.substr(time.find_first_of("+-")));
    EXPECT_THAT(offsets, ElementsAre("+40", "+80", "+0", "+80", "+0"));
}

TEST(rtp, audio_is_split_by_its_headers) {
    const struct {
        const char* fmtp;
        texts packets, units;
    } cases[] = {
        {"", {"1 44100 1 0030 0010 0008 0008 a1a2 b1 c1"}, {"1000 a1a2", "1023 b1", "1046 c1"}},
        {"", {"1 0 1 0020 0008 0018 a1 b1"}, {"0 a1"}},
        {"", {"1 0 1 00", "2 0 1 0010 00", "3 0 1 0010 0000 a1", "4 0 1 ffff 0008 a1"}, {}},
        {"", {"1 0 0 0010 0018 a1a2", "2 0 1 0010 0018 a3"}, {"0 a1a2a3"}},
        {"", {"1 0 0 0010 0010 a1", "3 0 1 0010 0010 a3", "4 441 1 0010 0008 b1"}, {"10 b1"}},
        {"sizeLength=6;indexLength=2;indexDeltaLength=2", {"1 0 1 0010 04 08 a1 b1b2"}, {"0 a1", "23 b1b2"}},
    };
    for (const auto& [fmtp, packets, units] : cases) {
        track receiver(audio_sdp + format("a=fmtp:96 %s\n", fmtp));
        for (const std::string& packet : packets) receiver.receive(packet_of(packet));
        EXPECT_EQ(receiver.units, units) << packets[0];
    }
}

TEST(rtp, audio_keeps_its_milliseconds_there_and_back) {
    track sender(audio_sdp), receiver(audio_sdp);
    const byte_vector packet = sender.send(byte_vector(200)).at(0);
    EXPECT_EQ(packet.size(), 209u);
    EXPECT_EQ(pack_bin2hex(byte_span(packet).subspan(12, 4)), "00100608");
    EXPECT_THAT(sender.send(byte_vector(7)), IsEmpty());

    // Far enough for the RTP time to wrap many times, and the milliseconds once.
    for (uint32_t step = 0, ms = 23; step < 200; ++step, ms += 30'000'023) {
        receiver.receive(sender.send(hex("00000000000000 a1"), ms).at(0));
        ASSERT_EQ(receiver.units.back(), format("%u a1", ms));
    }
}

TEST(rtp, tracks_are_aligned_only_when_they_start_far_apart) {
    rtp_timeline timeline;
    rtp_clock video(90'000), near(16'000), far(16'000);
    EXPECT_EQ(video.to_ms(90 * 50'000, timeline, 700), 50'000u);
    EXPECT_EQ(far.to_ms(3'000'000'000, timeline, 720), 50'020u);
    EXPECT_EQ(far.to_ms(3'000'001'024, timeline, 730), 50'084u);
    EXPECT_EQ(near.to_ms(16 * 48'000, timeline, 740), 48'000u);
}

/// Where they start as the server says, however late the first packets of one of them come.
TEST(rtp, tracks_with_a_named_start_are_aligned_by_it) {
    rtp_timeline timeline;
    rtp_clock video(90'000), audio(16'000);
    video.starts_at(90 * 1'000);
    audio.starts_at(3'000'000'000);
    EXPECT_EQ(video.to_ms(90 * 1'100, timeline, 700), 1'100u);
    EXPECT_EQ(audio.to_ms(3'000'000'000 + 16 * 250, timeline, 720), 1'250u);
}

/// Reports place a track that had to be moved to join the others, once the first track's clock has been reported. A
/// track whose times agree with the first's is on its clock already and keeps its place: this sender reports the stamp
/// of a picture that shows 120 ms after it was sent.
TEST(rtp, reports_place_only_the_tracks_that_were_moved_to_join_the_others) {
    const ntp_time wall = ntp_from_unix_us(1'700'000'000'000'000);
    const auto report = [&](uint32_t rtp_time, uint32_t wall_ms) {
        return rtcp_sender_info{.ntp = ntp_add_ms(wall, wall_ms), .rtp_time = rtp_time};
    };
    {
        SCOPED_TRACE("one clock");
        rtp_timeline timeline;
        rtp_clock video(90'000), audio(44'100);
        EXPECT_EQ(video.to_ms(90 * 50'000, timeline, 700), 50'000u);
        EXPECT_EQ(audio.to_ms(441 * 5'000, timeline, 700), 50'000u);
        audio.on_sender_report(report(441 * 5'010, 100), timeline, 800);
        video.on_sender_report(report(90 * 50'220, 100), timeline, 800);
        EXPECT_EQ(video.to_ms(90 * 50'240, timeline, 940), 50'240u);
        EXPECT_EQ(audio.to_ms(441 * 5'020, timeline, 900), 50'200u);
    }
    {
        SCOPED_TRACE("two clocks, the moved track reported first");
        rtp_timeline timeline;
        rtp_clock video(90'000), audio(44'100);
        EXPECT_EQ(video.to_ms(90 * 50'000, timeline, 700), 50'000u);
        // By its arrival, the first sound is 30 ms after the first picture; by the reports, at the same moment.
        EXPECT_EQ(audio.to_ms(3'000'000'000, timeline, 730), 50'030u);
        audio.on_sender_report(report(3'000'000'000 + 4'410, 100), timeline, 800);
        EXPECT_EQ(audio.to_ms(3'000'000'000 + 8'820, timeline, 750), 50'230u);
        video.on_sender_report(report(90 * 50'100, 100), timeline, 800);
        EXPECT_EQ(video.to_ms(90 * 50'100, timeline, 800), 50'100u);
        EXPECT_EQ(audio.to_ms(3'000'000'000 + 13'230, timeline, 810), 50'300u);
    }
}

TEST(rtsp_header, transport_is_range_checked) {
    const auto udp =
        rtsp_parse_transport("RTP/AVP;unicast;client_port=4-5; server_port=6-65535;ssrc= 0000BEEF,RTP/AVP/TCP");
    ASSERT_TRUE(udp);
    EXPECT_FALSE(udp->tcp);
    EXPECT_EQ(udp->server_port, (rtp_pair{6, 65535}));
    EXPECT_EQ(udp->ssrc, 0xbeefu);
    EXPECT_TRUE(rtsp_parse_transport("RTP/AVP/TCP;interleaved=0-1;mode=play;")->tcp);
    for (const char* bad : {"", "client_port=4-5", "RTP/AVP;server_port=6-65536", "RTP/AVP/TCP;interleaved=255-256",
                            "RTP/AVP;ssrc=x", "RTP/SAVP;client_port=4-5", "RTP/AVP;multicast;port=4-5"}) {
        EXPECT_FALSE(rtsp_parse_transport(bad)) << bad;
    }
}

/// What a player offers in turn, as far as we serve it.
TEST(rtsp_header, transport_offers_we_cannot_serve_are_passed_over) {
    const struct {
        const char* offered;
        texts served;  ///< "tcp" or the client's ports
    } cases[] = {
        {"RTP/SAVP;unicast;client_port=40000-40001,RTP/AVP/TCP;unicast;interleaved=0-1", {"tcp"}},
        {"RTP/AVP/UDP;unicast;client_port=4-5 , RTP/AVP/TCP", {"4-5", "tcp"}},
        {"RTP/AVPF;unicast;client_port=4-5,RTP/AVP;client_port=x-y,RAW/RAW/UDP;unicast", {}},
        {"rtp/avp;unicast;client_port=6-7", {"6-7"}},
    };
    for (const auto& c : cases) {
        texts served;
        for (const rtsp_transport& offer : rtsp_parse_transports(c.offered)) {
            served.push_back(offer.tcp ? "tcp" : format("%u-%u", offer.client_port->rtp, offer.client_port->rtcp));
        }
        EXPECT_EQ(served, c.served) << c.offered;
    }
}

TEST(rtsp_header, rtp_info_names_where_each_track_starts) {
    const auto tracks =
        rtsp_parse_rtp_info("url=rtsp://h/cam/stream=0;seq=7;RTPTIME=4294967295, url=rtsp://h/cam/stream=1;seq=2,;x");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].url, "rtsp://h/cam/stream=0");
    EXPECT_EQ(tracks[0].rtptime, 4294967295u);
    EXPECT_EQ(tracks[1].url, "rtsp://h/cam/stream=1");
    EXPECT_FALSE(tracks[1].rtptime);
    EXPECT_FALSE(rtsp_parse_rtp_info("url=rtsp://h/a;rtptime=4294967296")[0].rtptime);
}

TEST(rtsp_header, a_target_loses_its_credentials_to_the_authorization_line) {
    const auto target = rtsp_parse_target({.url = "trtsp://me:pw@cam/a/b?c=d"});
    EXPECT_EQ(target->url, "rtsp://cam/a/b?c=d");
    EXPECT_EQ(target->port, 554);
    EXPECT_TRUE(target->interleaved);
    EXPECT_EQ(target->authorization, "Authorization: Basic bWU6cHc=\r\n");
    EXPECT_EQ(rtsp_parse_target({.url = "rtsp://me:x@y@cam:1", .password = "pw"})->authorization,
              target->authorization);
    // Escapes are how a URL carries the characters that would end a user name or password; a stray '%' stays.
    EXPECT_EQ(rtsp_parse_target({.url = "rtsp://m%40e:p%40ss%2Fw%3a@cam/"})->authorization,
              "Authorization: Basic bUBlOnBAc3Mvdzo=\r\n");
    EXPECT_EQ(rtsp_parse_target({.url = "rtsp://me:50%zz%4@cam/"})->authorization,
              "Authorization: Basic bWU6NTAlenolNA==\r\n");
    EXPECT_EQ(rtsp_parse_target({.url = "rtsp://x:y@cam/", .user_name = "m%40e", .password = "p%40"})->authorization,
              "Authorization: Basic bSU0MGU6cCU0MA==\r\n");
    for (const char* bad : {"", "t", "rtsp:///a", "rtsp://cam:65536/", "rtsp://cam/a\r\nX: y"}) {
        EXPECT_FALSE(rtsp_parse_target({.url = bad})) << bad;
    }
    EXPECT_EQ(rtsp_date_text(784'111'777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

/// With `shared`, it reads as a server's connections do, into a buffer that others spoil between its reads.
texts units_of(std::initializer_list<std::string_view> pieces, bool shared = false) {
    rtsp_input input;
    byte_vector lent(shared ? 1 << 16 : 0);
    texts units;
    for (std::string_view piece : pieces) {
        input.commit(span_writer(input.prepare(lent)).text(piece).size());
        std::ranges::fill(lent.begin() + static_cast<ptrdiff_t>(std::min(piece.size(), lent.size())), lent.end(), '$');
        for (rtsp_input::unit unit{}; (unit = input.next()) != rtsp_input::unit::needs_more;) {
            if (unit == rtsp_input::unit::error) return {"error"};
            if (unit == rtsp_input::unit::frame) {
                units.push_back(format("%d:%.*s", input.frame_channel(), JME_SV(text_of(input.frame_payload()))));
            } else {
                const http_msg& message = input.message();
                units.push_back(std::string(message.header().fields[0].value).append(text_of(message.body())));
            }
        }
        std::ranges::fill(lent, '$');
    }
    return units;
}

TEST(rtsp_input, splits_alike_wherever_the_bytes_are_cut) {
    using namespace std::string_literals;
    const texts parts = {"ANNOUNCE $ RTSP/1.0\r\nContent-Length: 3\r\n\r\n$$$", "$\2\0\3a\r\n"s,
                         "\r\nRTSP/1.0 200 OK\nCSeq: 1\n\n", "$\0\0\0"s};
    std::string plain;
    std::string tunnel =
        "POST / HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 99999999\r\n\r\n";
    for (const std::string& part : parts) {
        plain += part;
        tunnel += *basex_encode(bytes_of(part), basex_pad, 18);
    }
    texts expected = {"ANNOUNCE $ RTSP/1.0$$$", "2:a\r\n", "RTSP/1.0 200 OK", "0:"};
    for (const std::string_view stream : {std::string_view(plain), std::string_view(tunnel)}) {
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            for (const bool shared : {false, true}) {
                ASSERT_EQ(units_of({stream.substr(0, cut), stream.substr(cut, 1), stream.substr(cut + 1)}, shared),
                          expected)
                    << cut << (shared ? " into a shared buffer" : "");
            }
        }
        expected.insert(expected.begin(), "POST / HTTP/1.0");
    }
}

/// Sixty viewers that said all they will after PLAY would otherwise each hold a receive buffer and a finished
/// request for as long as they watch.
TEST(rtsp_input, holds_nothing_of_its_own_between_whole_units_read_into_a_shared_buffer) {
    rtsp_input input;
    byte_vector lent(1 << 16);
    const auto read = [&](std::string_view bytes) {
        input.commit(span_writer(input.prepare(lent)).text(bytes).size());
        size_t units = 0;
        while (input.next() != rtsp_input::unit::needs_more) ++units;
        input.keep_rest();
        return units;
    };
    using namespace std::string_literals;
    EXPECT_EQ(read("PLAY * RTSP/1.0\r\nCSeq: 4\r\n\r\n$\1\0\2ab"s), 2u);
    EXPECT_EQ(input.held_bytes(), 0u);

    EXPECT_EQ(read("GET_PARAMETER * RTSP/1.0\r\nCSeq: 5\r\n"), 0u);
    EXPECT_GT(input.held_bytes(), 0u) << "a request cut short waits in the input's own storage";
    EXPECT_EQ(read("\r\n"), 1u);
}

TEST(rtsp_input, bounds_a_message) {
    const std::string filler(40'000, 'f');
    EXPECT_THAT(units_of({"ANNOUNCE * RTSP/1.0\r\nContent-Length: 65537\r\n\r\n"}), ElementsAre("error"));
    EXPECT_THAT(units_of({"HTTP/1.0 200 OK\r\n\r\n", filler, filler}), ElementsAre("error"));
    EXPECT_THAT(units_of({filler}), ElementsAre("error"));
}

}  // namespace
}  // namespace jme

// The pieces below a session: AMF0, chunks, the handshake, URLs, sequence headers and the rate arithmetic.
#include <gmock/gmock.h>

#include <numeric>

#include "jrtmp/amf0.h"
#include "jrtmp/flv_tag.h"
#include "jrtmp/rtmp_chunk.h"
#include "jrtmp/rtmp_handshake.h"
#include "jrtmp/rtmp_rate.h"
#include "jrtmp/rtmp_url.h"
#include "support/support.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::Optional;

std::string repeated(std::string_view text, size_t count) {
    std::string all;
    while (count-- > 0) all += text;
    return all;
}

TEST(amf0, every_kind_has_its_standard_bytes) {
    amf_node list(amf_kind::strict_array);
    list.children = {true, amf_kind::undefined};
    const amf_root values{"abc", 1.5, amf_kind::null, amf_object({{"a", list}}), amf_ecma_array({{"b", false}})};
    const byte_vector bytes =
        hex("02 0003 616263  00 3ff8000000000000  05  03 0001 61 0a 00000002 0101 06 000009"
            "08 00000000 0001 62 0100 000009");
    EXPECT_EQ(amf0_tree2buf(values), bytes);
    EXPECT_EQ(amf0_buf2tree(bytes), values);
    EXPECT_EQ(amf0_tree2buf({std::string(65'536, 'x')}), std::nullopt);
}

TEST(amf0, sloppy_objects_are_read) {
    EXPECT_EQ(amf0_buf2tree(hex("03 0001 61 05")), amf_root{amf_object({{"a", amf_kind::null}})});
    EXPECT_EQ(amf0_buf2tree(hex("08 00000005 000009")), amf_root{amf_ecma_array({})});
}

TEST(amf0, malformed_and_oversized_input_is_refused) {
    for (const std::string& digits : std::vector<std::string>{
             "00 3ff8", "02 0004 616263", "02 1001" + repeated("61", 4097), "11", "03 0001 61 02 ffff 61", "03 0000 05",
             "08 0000", "0a ffffffff 05", repeated("0a 00000001", 100'000) + "05", repeated("05", 5000)}) {
        EXPECT_EQ(amf0_buf2tree(hex(digits)), std::nullopt) << digits.substr(0, 40);
    }
}

struct message {
    int type;
    uint32_t timestamp;
    uint32_t chunk_stream_id;
    byte_vector data;

    bool operator==(const message&) const = default;
};

/// Nothing when the reader refuses the bytes.
std::optional<std::vector<message>> read_all(byte_span bytes, size_t piece_size = SIZE_MAX, uint32_t chunk_size = 128) {
    rtmp_chunk_reader reader;
    reader.set_chunk_size(chunk_size);
    std::vector<message> messages;
    for (byte_reader all(bytes); !all.empty();) {
        byte_reader in(all.take(std::min(piece_size, all.remaining())));
        while (const auto msg = reader.get_msg(in)) {
            messages.push_back(
                {static_cast<int>(msg->type), msg->timestamp, msg->chunk_stream_id, to_vector(msg->data)});
        }
        if (!in.ok()) return std::nullopt;
    }
    return messages;
}

TEST(chunk_reader, every_header_form_is_read_wherever_the_bytes_are_cut) {
    const byte_vector bytes =
        hex("04 0003e8 000003 09 01000000 a1a2"  // interrupted by...
            "00 05 000007 000000 08 01000000"    // ...an empty message on stream 69
            "c4 a3"
            "84 000017 b1b2 c4 b3"  // a delta, and one that is implied
            "c4 c1c2 c4 c3"
            "01 0001 ffffff 000003 09 01000000 01000000 d1d2"  // extended time on stream 320
            "c1 0001 01000000 d3"
            "41 0001 000028 000001 08 e1");
    const std::vector<message> expected{{8, 7, 69, {}},
                                        {9, 1000, 4, hex("a1a2a3")},
                                        {9, 1023, 4, hex("b1b2b3")},
                                        {9, 1046, 4, hex("c1c2c3")},
                                        {9, 0x1000000, 320, hex("d1d2d3")},
                                        {8, 0x1000028, 320, hex("e1")}};
    for (size_t piece = 1; piece <= bytes.size(); ++piece) EXPECT_EQ(read_all(bytes, piece, 2), expected) << piece;
}

TEST(chunk_reader, a_peer_cannot_make_it_hold_much) {
    const auto openings = [](size_t streams, size_t bytes_each) {
        byte_vector bytes;
        for (size_t i = 0; i < streams; ++i) {
            byte_writer(bytes)
                .u8(0)
                .u8(static_cast<uint8_t>(i))
                .put(hex("000000 ffffff 09 01000000"))
                .zeros(bytes_each);
        }
        return bytes;
    };
    EXPECT_NE(read_all(openings(128, 128)), std::nullopt) << "announced lengths must cost nothing";
    EXPECT_EQ(read_all(openings(129, 128)), std::nullopt);
    EXPECT_EQ(read_all(openings(30, 1 << 20), 65'536, 1 << 20), std::nullopt);
    EXPECT_EQ(read_all(hex("c4 00")), std::nullopt);
}

TEST(chunk_reader, the_readers_of_a_module_hold_no_more_than_their_budget_together) {
    rtmp_held_budget budget(3 << 19);
    byte_vector opening = hex("00 04 000000 ffffff 09 01000000");
    opening.resize(opening.size() + (1 << 20));
    const auto takes_it = [&](rtmp_chunk_reader& reader) {
        reader.set_chunk_size(1 << 20);
        byte_reader in(opening);
        while (reader.get_msg(in)) continue;
        return in.ok();
    };
    {
        rtmp_chunk_reader first(&budget), second(&budget);
        EXPECT_TRUE(takes_it(first));
        EXPECT_FALSE(takes_it(second)) << "each is within its own limit, but not both";
    }
    EXPECT_EQ(budget.held, 0u) << "what a reader held is given back when it goes";
    rtmp_chunk_reader third(&budget);
    EXPECT_TRUE(takes_it(third));
}

/// As a socket that takes up to `limit` bytes and then no more for now.
byte_vector drain(rtmp_send_queue& queue, size_t limit = SIZE_MAX) {
    byte_vector bytes;
    for (std::array<byte_span, 1> room; !queue.empty() && bytes.size() < limit;) {
        const byte_span next = queue.peek(room)[0];
        const size_t count = std::min(next.size(), limit - bytes.size());
        byte_writer(bytes).put(next.first(count));
        queue.consume(count);
    }
    if (!queue.empty()) queue.mark_waiting();
    return bytes;
}

TEST(send_queue, writes_a_full_header_then_continuations_that_repeat_an_extended_time) {
    rtmp_send_queue queue;
    queue.set_chunk_size(2);
    queue.append_msg({rtmp_msg_type::video, 0xfffffe, 1, 4}, {hex("a1"), hex("a2a3a4")});
    queue.append_msg({rtmp_msg_type::video, 0xffffff, 1, 4}, {hex("b1b2b3")});
    queue.append_msg({rtmp_msg_type::amf0_command, 0, 0, 3}, {});
    EXPECT_EQ(drain(queue), hex("04 fffffe 000004 09 01000000 a1a2 c4 a3a4"
                                "04 ffffff 000003 09 01000000 00ffffff b1b2 c4 00ffffff b3"
                                "03 000000 000000 14 00000000"));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(send_queue, audio_overtakes_waiting_video_at_the_next_chunk_and_overtakes_nothing_else) {
    const byte_vector picture = random_bytes(300);
    for (const uint32_t time : {0u, 0x1000000u}) {
        const size_t last_chunk_start = time == 0 ? 12 + 128 + 129 : 16 + 128 + 133;
        for (size_t sent = 0; sent < 314; ++sent) {
            rtmp_send_queue queue;
            const auto add = [&](int type, uint32_t number, uint32_t chunks, const byte_vector& data) {
                queue.append_msg({static_cast<rtmp_msg_type>(type), time + number, 1, chunks}, {data});
                return message{type, time + number, chunks, data};
            };
            const message v1 = add(9, 1, 4, picture);
            const message v2 = add(9, 2, 4, picture);
            byte_vector bytes = drain(queue, sent);
            const message a1 = add(8, 3, 16, picture);
            const message a2 = add(8, 4, 16, {1});
            const message command = add(20, 5, 3, {2});
            const message v3 = add(9, 6, 4, {3});
            const message a3 = add(8, 7, 16, {4});
            byte_writer(bytes).put(drain(queue));

            // The third picture has not waited, as when the messages of one read are written together.
            const auto expected = sent <= last_chunk_start ? std::vector{a1, a2, v1, v2, command, v3, a3}
                                                           : std::vector{v1, a1, a2, v2, command, v3, a3};
            ASSERT_EQ(read_all(bytes), expected) << sent << " bytes had gone out";
        }
    }
}

TEST(send_queue, players_that_share_the_chunks_of_a_message_get_the_bytes_of_their_own_cut) {
    const byte_vector picture = random_bytes(9000);
    const byte_vector sound = random_bytes(400);
    const byte_vector head = hex("27 01 000050");
    const rtmp_shared_payload shared_picture({head, picture});
    const rtmp_shared_payload shared_sound({{}, sound});

    for (const uint32_t chunk_size : {7u, 128u, 4096u}) {
        for (const uint32_t time : {0u, 40u, 0xfffff0u, 0x1000000u}) {
            for (const size_t sent : {0, 1, 11, 12, 13, 140, 4100, 4110, 8300}) {
                rtmp_send_queue own, sharing;
                for (rtmp_send_queue* queue : {&own, &sharing}) queue->set_chunk_size(chunk_size);
                const auto video = [&](uint32_t offset) -> rtmp_msg_header {
                    return {rtmp_msg_type::video, time + offset, 1, 4};
                };
                const auto audio = [&](uint32_t offset) -> rtmp_msg_header {
                    return {rtmp_msg_type::audio, time + offset, 1, 16};
                };
                own.append_msg(video(0), {head, picture});
                sharing.append_msg(video(0), shared_picture);
                own.append_msg(video(40), {head, picture});
                sharing.append_msg(video(40), shared_picture);
                byte_vector expected = drain(own, sent), bytes = drain(sharing, sent);
                own.append_msg(audio(20), {{}, sound});
                sharing.append_msg(audio(20), shared_sound);
                own.append_msg(video(80), {head, picture});
                sharing.append_msg(video(80), shared_picture);
                EXPECT_EQ(sharing.size(), own.size());
                byte_writer(expected).put(drain(own));
                byte_writer(bytes).put(drain(sharing));
                ASSERT_EQ(bytes, expected) << chunk_size << " bytes a chunk, time " << time << ", " << sent << " sent";
            }
        }
    }

    // Each queue has a header of its own before the chunks that they all refer to.
    rtmp_send_queue first, second;
    first.append_msg({rtmp_msg_type::video, 0, 1, 4}, shared_picture);
    second.append_msg({rtmp_msg_type::video, 1000, 1, 4}, shared_picture);
    std::array<byte_span, 2> first_pieces, second_pieces;
    ASSERT_EQ(first.peek(first_pieces).size(), 2u);
    ASSERT_EQ(second.peek(second_pieces).size(), 2u);
    EXPECT_NE(to_vector(first_pieces[0]), to_vector(second_pieces[0]));
    EXPECT_EQ(first_pieces[1].data(), second_pieces[1].data());
}

/// Signs as a player does, with the digest placed from `base`.
byte_vector client_greeting(uint32_t version, size_t base) {
    byte_vector block = random_bytes(handshakes::block_size);
    span_writer(block).be32(0).be32(version);
    const auto place = block.begin() + base + 4 + std::accumulate(&block[base], &block[base + 4], 0) % 728;
    byte_vector around(block.begin(), place);
    around.insert(around.end(), place + 32, block.end());
    std::ranges::copy(*sha256_hmac(bytes_of("Genuine Adobe Flash Player 001"), around), place);
    block.insert(block.begin(), 3);
    return block;
}

TEST(handshake, a_digest_is_answered_only_where_the_version_puts_it_and_anything_else_is_echoed) {
    const struct {
        uint32_t version;
        size_t base;
        bool answered;
    } cases[] = {{0x09007c02, 8, true}, {0x0a002002, 772, true}, {0x0a002002, 8, false}, {0x81000000, 772, true},
                 {0x80000205, 8, true}, {0x80000309, 772, true}, {0, 772, false}};
    for (const auto& [version, base, answered] : cases) {
        const byte_vector greeting = client_greeting(version, base);
        handshakes server;
        ASSERT_TRUE(server.update_c0c1(greeting));
        byte_vector s2;
        byte_writer out(s2);
        server.build_s2(out);
        EXPECT_EQ(!std::ranges::equal(s2, byte_span(greeting).subspan(1)), answered) << std::hex << version;
    }
}

TEST(rtmp_url, is_split_at_its_last_slash) {
    EXPECT_THAT(
        rtmp_parse_url("rtmp://h:19350/a/b/cam?k=1"),
        Optional(FieldsAre("rtmp://h:19350/a/b/cam?k=1", "rtmp://h:19350/a/b/", "/a/b/", "cam?k=1", "h", 19350)));
    EXPECT_THAT(rtmp_parse_url("h:0/live/cam"),
                Optional(FieldsAre("h:0/live/cam", "rtmp://h:0/live/", "/live/", "cam", "h", 1935)));
    for (const char* url : {"", "rtmp://h", "rtmp://h/live/", "rtmp://h:65536/live/cam"}) {
        EXPECT_FALSE(rtmp_parse_url(url)) << url;
    }
}

TEST(avc_sequence_header, gives_its_first_sets_or_leaves_the_old_ones) {
    h264_refer sets;
    const byte_vector two_sps = hex("17 00 000000 01 64001f ff e2 0004 6764001f 0001 67 01 0002 68ee");
    ASSERT_EQ(flv_read_avc_sequence_header(two_sps, sets), flv_header_status::ok);
    for (size_t size = 0; size < two_sps.size(); ++size) {
        EXPECT_EQ(flv_read_avc_sequence_header(byte_span(two_sps).first(size), sets), flv_header_status::cut_short);
    }
    EXPECT_EQ(flv_read_avc_sequence_header(hex("17 00 000000 01 64001f fd e1 0001 67 01 0001 68"), sets),
              flv_header_status::unsupported);
    EXPECT_EQ(flv_avc_sequence_header(sets), hex("17 00 000000 01 64001f ff e1 0004 6764001f 01 0002 68ee"));
}

TEST(avc_frame_head, carries_a_signed_24_bit_composition_time) {
    struct row {
        int32_t written;
        const char* bytes;
        int32_t read;
    };
    for (const row& row : {row{0, "27 01 000000", 0}, row{80, "27 01 000050", 80}, row{-40, "27 01 ffffd8", -40},
                           row{1 << 23, "27 01 7fffff", (1 << 23) - 1}, row{-(1 << 24), "27 01 800000", -(1 << 23)}}) {
        const auto head = flv_avc_head(flv_packet::frame, false, row.written);
        EXPECT_EQ(to_vector(head), hex(row.bytes)) << row.written;
        EXPECT_EQ(flv_avc_composition_time(head), row.read) << row.written;
    }
    EXPECT_EQ(flv_avc_composition_time(hex("27 01 ffff")), 0);
}

/// A sender whose clock is about to wrap.
struct paced_sender {
    explicit paced_sender(const rtmp_params& params = {}) : rate(params) { rate.admit(queue, 1); }

    /// A second in which `kbps` went out and `left` bytes stayed behind.
    rtmp_rate_control::findings second(int kbps, int64_t left) {
        queue = {queue.now + 1000, left, queue.total_sent + static_cast<uint64_t>(kbps) * 128};
        return rate.check(queue);
    }

    rtmp_rate_control::reading queue{.now = UINT32_MAX - 1999};
    rtmp_rate_control rate;
};

TEST(rate_control, a_backlog_of_seconds_lowers_the_rate_to_the_average_within_the_bounds) {
    const auto proposal = [](int32_t peer_kbps, int32_t max_kbps, int latest_kbps, int64_t left) {
        paced_sender sender({.max_kbps = max_kbps});
        sender.rate.limit_to_peer(peer_kbps);
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(sender.second(800, i < 3 ? 500'000 : 0).new_rate);
        return sender.second(latest_kbps, left).new_rate;
    };
    EXPECT_THAT(proposal(0, 0, 800, 410'000), Optional(FieldsAre(800, 4)));
    EXPECT_THAT(proposal(500, 0, 800, 410'000), Optional(FieldsAre(500, 4)));
    EXPECT_THAT(proposal(500, 400, 800, 410'000), Optional(FieldsAre(400, 4)));
    EXPECT_FALSE(proposal(0, 0, 800, 409'000)) << "under four seconds";
    EXPECT_FALSE(proposal(0, 0, 10, 65'536)) << "too few bytes";
    EXPECT_FALSE(proposal(0, 0, 0, 410'000)) << "nothing to measure";
}

TEST(rate_control, a_growing_rate_is_raised_at_every_fifth_sample_unless_congestion_was_recent) {
    for (const int congested_at : {0, 12}) {
        paced_sender sender;
        std::vector<std::pair<int, int>> raised;
        for (int i = 1; i <= 20; ++i) {
            const auto rate = sender.second(750 + 10 * i, i == congested_at ? 500'000 : 0).new_rate;
            if (rate && i != congested_at) raised.emplace_back(i, rate->kbps);
        }
        if (congested_at == 0) {
            EXPECT_THAT(raised, ElementsAre(std::pair(15, 930), std::pair(20, 980)));
        } else {
            EXPECT_THAT(raised, ElementsAre(std::pair(20, 980)));
        }
    }
}

TEST(rate_control, an_overload_is_warned_of_once_and_ends_when_the_queue_has_drained) {
    using enum rtmp_rate_control::admission;
    paced_sender sender;
    const auto admit = [&](int64_t left, size_t length) { return sender.rate.admit({.left = left}, length); };
    EXPECT_EQ(admit(60'000, 5'535), accept);
    EXPECT_EQ(admit(60'000, 10'000), accept_and_warn);
    EXPECT_EQ(admit(524'288, 10'000), accept);
    EXPECT_EQ(admit(524'289, 1), discard);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sender.second(2000, 65'536).overload_over);
    EXPECT_TRUE(sender.second(2000, 65'535).overload_over);
    EXPECT_EQ(admit(60'000, 10'000), accept_and_warn);

    paced_sender jumped;
    EXPECT_EQ(jumped.rate.admit({.left = 600'000}, 1), discard_and_warn) << "full before it was seen filling";
    EXPECT_EQ(jumped.rate.admit({.left = 600'000}, 1), discard);

    paced_sender stated({.max_left_bytes = 100'000});
    EXPECT_EQ(stated.rate.admit({.left = 100'000}, 65'535), accept);
    EXPECT_EQ(stated.rate.admit({.left = 100'000}, 65'536), accept_and_warn);
}

}  // namespace
}  // namespace jme::test

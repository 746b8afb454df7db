// The bytes on the wire, written out by hand, and what a node does with bytes that are wrong.
#include "jcore/text/numbers.h"
#include "jtunnel/link_cb.h"
#include "jtunnel/node_cb.h"
#include "transport_fixture.h"

namespace jme::test {
namespace {

constexpr endpoint stranger{public_ip(9), 5000};

/// A node "S" that is spoken to in hexadecimal.
class conversation : public simulation {
public:
    explicit conversation(const transport& used) : simulation(used), server(add_server({.p2pid = "S"})) {
        // The numbers that every tunnel began with before they were drawn: its datagrams' and its fragments'.
        internet.draw = [first = true]() mutable { return std::exchange(first, !first) ? initial_msg_seq : 1U; };
        watch();
    }

    /// What the node sends within `ms` of hearing `digits`, each datagram after a '|'.
    std::string tell(std::string_view digits, uint64_t ms = 10) {
        seen.clear();
        internet.inject(stranger, server_address, hex(digits));
        internet.run_for(ms);
        return heard();
    }

    std::string heard() {
        std::string text;
        for (const datagram& sent : std::exchange(seen, {})) text += '|' + pack_bin2hex(sent.bytes);
        return text;
    }

    recorded_node& server;
};

std::string wire(std::initializer_list<std::string_view> datagrams) {
    std::string text;
    for (const std::string_view digits : datagrams) text += '|' + pack_bin2hex(hex(digits));
    return text;
}

// From "abc" at 10.0.0.9:5000 to nobody in particular, with instance 7; and the answer, with instance 1,000,000.
const std::string connect_body_in =
    "00 00 0100 03000000 00000000 0200 1388 0a000009 0000000000000000 00000000000000000000000000000000"
    "00000000 07000000 61626300";
const std::string connect_body_out =
    "00 00 0100 01000000 03000000 0200 219e c6336401 0000000000000000 00000000000000000000000000000000"
    "01000000 40420f00 5300 61626300";

TEST(wire, checksum_takes_an_odd_last_byte_as_a_low_one) {
    EXPECT_EQ(frame_checksum(bytes_of("abc")), 0x6202);
    EXPECT_EQ(frame_checksum(hex("0100 0200 0400 0800 0010 20")), 0x102f);
}

TEST(wire, jp2pex_speaks_its_golden_conversation) {
    conversation talk(jp2pex_transport);
    EXPECT_EQ(talk.tell("13 00 0000 1027 706a", 0), wire({"12 00 0000 1027 706a"}));
    EXPECT_EQ(talk.tell("11 00 0000 1027 706a" + connect_body_in, 0),
              wire({"11 00 0000 2923 706a" + connect_body_out + "01 00000001 01"}));

    // The link request "hi" is accepted, and the acceptance carries the acknowledgement.
    EXPECT_EQ(talk.tell("1a c0 1027 0500 706a 0200 1200 00000000 01000000 010000c0 02000000 6869"),
              wire({"1a c0 0500 2a23 706a 0200 1000 00000000 02000000 010000c0 01000040 0180 0200"}));

    // Urgent fragment 4 and normal fragment 12 come early, each after a hole.
    EXPECT_EQ(talk.tell("1a c0 2a23 0700 706a 0480 0500 01000040 21 0180 0200"),
              wire({"1b 01 0700 2b23 706a 0180 0200 20"}));
    EXPECT_EQ(talk.tell("1a c0 2b23 0900 706a 0c00 0500 01000040 3f 0180 0200"),
              wire({"1b 01 0900 2c23 706a 0180 0200 20 0040"}));

    // An old datagram is still handled, and acknowledged late.
    EXPECT_EQ(talk.tell("1a c0 2c23 0800 706a 0300 0500 01000040 78 0180 0200", 80), "");
    EXPECT_THAT(talk.server.invited.front().messages, ElementsAre(hex("78")));
    talk.internet.run_for(20);
    EXPECT_EQ(talk.heard(), wire({"1b 01 0900 2d23 706a 0180 0300 20 0080"}));

    link_destroy(*talk.server.invited.front().link);
    talk.internet.run_for(10);
    EXPECT_EQ(talk.heard(), wire({"1a c1 0900 2e23 706a 0300 0c00 00000000 03000000 010000c0 0180 0300 20 0080",
                                  "12 00 0000 2f23 706a"}));
}

/// Fills in the checksum of a jutp datagram, the slow way.
std::string summed(const std::string& digits) {
    byte_vector bytes = hex(digits);
    uint8_t sum[2] = {};
    for (size_t i = 0; i < bytes.size(); ++i) sum[i % 2] ^= bytes[i];
    std::ranges::copy(sum, bytes.begin() + 6);
    return pack_bin2hex(bytes);
}

TEST(wire, jutp_speaks_its_golden_conversation) {
    conversation talk(jutp_transport);
    EXPECT_EQ(talk.tell("23 00 0000 0040 2340", 0), wire({"22 00 0000 0040 2240"}));
    EXPECT_EQ(talk.tell(summed("21 00 0000 0040 0000" + connect_body_in), 0),
              wire({summed("21 00 0000 2923 0000" + connect_body_out)}));

    // The clock stands at 1,000,000,000 microseconds, which is 0x0b9aca00 in 28 bits.
    EXPECT_EQ(talk.tell(summed("2a c0 0040 0500 0000 0200 1200 00000000 01000000 010000c0 02000000 6869 0000"), 0),
              wire({summed("2a c0 0500 2a23 0000 0200 1000 00000000 02000000 010000c0 01000040"
                           "0180 0200 00 00 01 00 00ca9a0b")}));

    // Urgent fragment 4 comes early, after a hole, which is reported as a tick of 0.
    EXPECT_EQ(talk.tell(summed("2a c0 2a23 0700 0000 0480 0500 01000040 21 000000 0180 0200 00 00 00 00"), 0),
              wire({summed("2b 00 0700 2b23 0000 0180 0200 01 00 02 00 20 000000 00000000 00ca9a0b")}));

    // The datagram of the hole comes late, and is taken: the message is delivered and acknowledged. Its arrival was
    // reported with the hole, so the ack carries no tick.
    EXPECT_EQ(talk.tell(summed("2a c0 2a23 0600 0000 0300 0500 01000040 78 000000 0180 0200 00 00 00 00"), 200),
              wire({summed("2b 00 0700 2c23 0000 0180 0300 01 00 00 00 20 000000")}));
    EXPECT_THAT(talk.server.invited.front().messages, ElementsAre(byte_vector{0x78}));

    // A forward for somebody else, from "abc" to "x".
    EXPECT_EQ(
        talk.tell(summed("2a c0 2b23 0800 0000 0400 2500 00000000 0a000000 03000000 01000000 00000000"
                         "0102030405060708 01000000 616263 78 ff 000000 0180 0200 00 00 00 00")),
        wire({summed("2a c0 0800 2d23 0000 0280 2a00 00000000 0b000000 01000000 03000000 0102030405060708 0a000000"
                     "78 616263 746f2e6f66666c696e65 0000"
                     "0180 0400 01 00 01 00 20 000000 40d79d0b")}));
}

TEST(wire, scrambled_datagrams_keep_their_form) {
    // A keepalive from a stranger, and the release that answers it. Deployed peers depend on these keystreams.
    EXPECT_EQ(conversation(jp2pex_transport).tell("43f9d555a1e77e1d"), wire({"42f9d555a1e77f1d"}));
    EXPECT_EQ(conversation(jutp_transport).tell("335b4cd5249ccb9c"), wire({"325b4cd5249cca9c"}));
}

TEST(wire, jp2pex_scrambles_as_the_latest_connect_asks) {
    conversation talk(jp2pex_transport);
    const std::string connect = "11 00 0000 1027 706a" + connect_body_in;
    EXPECT_THAT(talk.tell(connect + "07 00000002 ffff 01 00000001 01"), testing::StartsWith("|41"));
    EXPECT_THAT(talk.tell(connect + "01 00000009 01"), testing::StartsWith("|11"));
}

TEST(wire, jutp_scrambles_as_the_tunnel_was_opened) {
    for (const bool scramble : {false, true}) {
        simulation world(jutp_transport);
        world.add_server();
        world.watch();
        const link_end& end = world.add_client().open({.remote_addr = ip_text(server_address.ip),
                                                       .remote_port = server_address.port,
                                                       .flag_confusion = scramble});
        ASSERT_TRUE(world.await(end, link_notify_connected));
        for (const datagram& sent : world.seen) EXPECT_EQ(sent.bytes[0] >> 4, scramble ? 3 : 2);
    }
}

class hostile_peer : public on_both_transports {
protected:
    void SetUp() override { watch(); }

    /// Connects as "a" and opens a link.
    link_end& befriend() {
        peer.connect({.instance = 7, .from_p2pid = "a"});
        peer.send_message(hex("00000000 01000000 01000080 00000000"));
        internet.run_for(10);
        return server.invited.front();
    }

    recorded_node& server = add_server();
    scripted_peer peer{internet, kind, stranger, server_address};
};
INSTANTIATE_ON_BOTH_TRANSPORTS(hostile_peer);

TEST_P(hostile_peer, gets_no_answer_to_a_bad_datagram_or_connect) {
    for (const char* bytes : {"", "13 00 0000 1027 70", "13 00 0000 1027 0337", "23 00 0000 0040 2341",
                              "53 00 0000 0040 5340", "43 00 0000 1027 706a", "33 00 0000 0040 2340"}) {
        internet.inject(stranger, server_address, hex(bytes));
    }
    peer.send(msg_keepalive, 0, byte_vector(max_frame_size - frame_header_size + 1));
    peer.send(msg_release, 0, {});

    const byte_vector whole = hex(connect_body_in);
    for (size_t size = 0; size < whole.size(); ++size) peer.send(msg_connect, 0, byte_span(whole).first(size));
    byte_vector endless = whole;
    std::fill_n(endless.begin() + 4, 4, 0xff);
    peer.send(msg_connect, 0, endless);
    peer.connect({.from_p2pid = ""});
    peer.connect({.from_p2pid = "server"});
    peer.connect({.from_p2pid = "a", .to_p2pid = "nobody"});
    peer.connect({.initial_seq = 0x4000, .from_p2pid = "a"});
    peer.connect({.from_p2pid = std::string(1335, 'x')});
    internet.run_for(100);
    EXPECT_THAT(seen, IsEmpty());

    peer.connect({.from_p2pid = "a"});
    internet.run_for(10);
    EXPECT_EQ(seen.size(), 1U);
}

TEST_P(hostile_peer, a_flood_of_bad_datagrams_is_said_once_for_its_sender_and_hides_no_other) {
    const endpoint other{public_ip(10), 5000};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) internet.inject(stranger, server_address, hex("53 00 0000 0040 5340"));
    internet.inject(other, server_address, hex("53 00 0000 0040 5340"));
    internet.run_for(10);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(said, '\n'), 2) << said;
    EXPECT_THAT(said, testing::HasSubstr("unknown version:5, ingore (from " + ip_text(stranger.ip) + ")"));
    EXPECT_THAT(said, testing::HasSubstr("unknown version:5, ingore (from " + ip_text(other.ip) + ")"));
}

TEST_P(hostile_peer, cannot_upset_a_link_with_false_lengths_and_numbers) {
    link_end& end = befriend();
    peer.send(msg_data, 0xc0, hex("0300 0600 01000000 ff"));
    peer.send(msg_data, 0xc0, hex(kind.is_jutp() ? "0340 0500 01000000 ff" : "1327 0500 01000000 ff"));
    peer.send(msg_ack, 0x3f, hex("0180 0200 ff ff 00 00"));
    peer.send(msg_ack, 0, hex("0180 2000 00 00 00 00"));  // beyond what was sent
    peer.send(7, 0, {});
    peer.send_fragment(last_fragment, hex("01000000 ff"));  // no message was begun
    for (const char* message : {"01", "00000000 0100", "00000000 01000000 02000080 ffffffff 00",
                                "00000000 01000000 02000000 00000000",  // not an inviter's id
                                "00000000 01000000 020000c0 00000000",  // not the lesser end's id
                                "00000000 01000000 00000080 00000000", "00000000 01000000 01000080 00000000",
                                "00000000 02000000 01000000 01000080", "00000000 03000000 0100", "05000000 ff",
                                "00000000 0a000000 ffffffff 02000000 00000000 0000000000000000 00000000 61"}) {
        peer.send_message(hex(message));
    }
    peer.send_message(hex("01000000 2a"));
    seen.clear();
    link_send(*end.link, hex("2b"));
    internet.run_for(2200);

    EXPECT_EQ(server.invited.size(), 1U);
    EXPECT_THAT(end.messages, ElementsAre(hex("2a")));
    EXPECT_THAT(end.notices, IsEmpty());
    EXPECT_EQ(seen_from(server_address.ip, msg_data).size(), 3U) << "one new fragment, and both again after 2 s";
}

TEST_P(hostile_peer, loses_its_tunnel_over_a_message_that_never_ends) {
    link_end& end = befriend();
    internet.filter = nullptr;
    const byte_vector payload(1384);
    peer.send_fragment(first_fragment, payload);
    size_t sent = payload.size();
    for (; end.notices.empty() && sent < 2 * max_message_size; sent += payload.size()) {
        peer.send_fragment(0, payload);
        internet.run_for(0);
    }
    EXPECT_THAT(end.notices, ElementsAre(link_notify_released));
    EXPECT_EQ(sent / payload.size(), max_message_size / payload.size() + 1);
}

TEST_P(hostile_peer, cannot_grow_a_node_or_end_its_links_with_a_flood_of_connects) {
    silence_logs();
    std::vector<std::weak_ptr<tunnel_cb>> tunnels;
    recorded_node& victim = add({.p2pid = "victim",
                                 .proxy_local = true,
                                 .proxy_port = {1},
                                 .on_tunnel_create =
                                     [&](const tunnel_ptr& tunnel) {
                                         tunnels.push_back(tunnel);
                                         link_manage_on_tunnel_create(tunnel);
                                     }},
                                {.ip = public_ip(5)});
    link_end& honest = add_client().open({.remote_addr = ip_text(public_ip(5)), .remote_port = 1});
    ASSERT_TRUE(await(honest, link_notify_connected));

    scripted_peer busy(internet, kind, stranger, {public_ip(5), 1});
    busy.connect({.from_p2pid = "busy"});
    for (uint16_t port = 1; port <= 6000; ++port) {
        scripted_peer(internet, kind, {public_ip(66), port}, {public_ip(5), 1})
            .connect({.from_p2pid = std::to_string(port)});
        if (port % 1000 == 0) busy.send(msg_keepalive, 0, {});
    }
    internet.run_for(200);

    EXPECT_EQ(std::ranges::count_if(tunnels, [](const auto& tunnel) { return !tunnel.expired(); }), 4096 + 1);
    EXPECT_FALSE(tunnels[1].expired()) << "the oldest, but not the longest idle";
    link_send(*honest.link, bytes_of("still here"));
    EXPECT_TRUE(internet.run_until([&] { return !victim.invited.front().messages.empty(); }));
}

TEST_P(hostile_peer, cannot_have_the_node_send_for_it_to_others) {
    // A relayed connect from an address that has no tunnel would have the node call the addresses it names.
    peer.connect({.hop_count = 1,
                  .private_addr = {public_ip(78), 5000},
                  .public_addr = {public_ip(77), 5000},
                  .from_p2pid = "a"});
    peer.connect({.hop_count = 255, .public_addr = {public_ip(77), 5000}, .from_p2pid = "a"});
    internet.run_for(12'000);
    EXPECT_THAT(seen, IsEmpty());

    // A connect of its own is answered once, and the address hears nothing more until it speaks again.
    peer.connect({.instance = 7, .from_p2pid = "a"});
    internet.run_for(60'000);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(type_of(seen[0]), msg_connect);
}

TEST_P(hostile_peer, cannot_pass_for_a_direct_caller_through_a_relay) {
    ASSERT_TRUE(await(add_client("b", 3).dial(), link_notify_connected));
    peer.connect({.instance = 7, .from_p2pid = "a"});
    internet.run_for(10);
    seen.clear();
    peer.connect({.hop_count = 255, .from_p2pid = "a", .to_p2pid = "b"});
    peer.connect({.hop_count = 1, .public_addr = {public_ip(77), 5000}, .from_p2pid = "c", .to_p2pid = "b"});
    internet.run_for(10);
    EXPECT_EQ(seen_from(server_address.ip, msg_connect).size(), 1U) << "the second only, with one hop more";
    const auto called = seen_from(public_ip(3), msg_connect);
    EXPECT_TRUE(std::ranges::any_of(called, [](const datagram& sent) {
        return sent.to == endpoint{public_ip(77), 5000};
    })) << "the public address that the relay before us saw";
}

TEST_P(hostile_peer, cannot_open_more_links_than_the_node_allows) {
    silence_logs();
    recorded_node& victim =
        add({.p2pid = "victim", .proxy_local = true, .proxy_port = {1}, .max_peer_links = 8}, {.ip = public_ip(5)});
    link_end& honest = add_client().open({.remote_addr = ip_text(public_ip(5)), .remote_port = 1});
    ASSERT_TRUE(await(honest, link_notify_connected));

    const endpoint victim_address{public_ip(5), 1};
    for (uint16_t port = 1; port <= 20; ++port) {
        scripted_peer fake(internet, kind, {public_ip(66), port}, victim_address);
        fake.connect({.from_p2pid = std::to_string(port)});
        fake.send_message(hex("00000000 01000000 01000080 00000000"));
    }
    internet.run_for(100);
    EXPECT_EQ(victim.invited.size(), 8U) << "the honest link and seven others";
    // The link message's type follows the fragment's number and length, and its own link id 0.
    const auto released = [&](uint16_t port) {
        return std::ranges::count_if(seen, [&](const datagram& sent) {
            return sent.from == victim_address && sent.to == endpoint{public_ip(66), port} &&
                   type_of(sent) == msg_data && sent.bytes.size() >= 20 && sent.bytes[16] == link_msg_release;
        });
    };
    EXPECT_EQ(released(7), 0);
    EXPECT_EQ(released(8), 1) << "its request is refused at once";

    // What a peer's link gives back is open to the next one.
    link_destroy(*victim.invited.back().link);
    scripted_peer late(internet, kind, {public_ip(66), 100}, victim_address);
    late.connect({.from_p2pid = "late"});
    late.send_message(hex("00000000 01000000 01000080 00000000"));
    internet.run_for(100);
    EXPECT_EQ(victim.invited.size(), 9U);

    link_send(*honest.link, bytes_of("still here"));
    EXPECT_TRUE(internet.run_until([&] { return !victim.invited.front().messages.empty(); }));
}

TEST_P(hostile_peer, cannot_hold_more_unfinished_messages_than_the_node_allows) {
    silence_logs();
    constexpr uint64_t bound = 1 << 20;
    recorded_node& victim = add({.p2pid = "victim", .proxy_local = true, .proxy_port = {1}, .max_partial_bytes = bound},
                                {.ip = public_ip(5)});
    link_end& honest = add_client().open({.remote_addr = ip_text(public_ip(5)), .remote_port = 1});
    ASSERT_TRUE(await(honest, link_notify_connected));
    const endpoint victim_address{public_ip(5), 1};
    std::vector<scripted_peer> flooders;
    for (uint16_t port = 1; port <= 4; ++port) {
        flooders.emplace_back(internet, kind, endpoint{public_ip(66), port}, victim_address)
            .connect({.from_p2pid = std::to_string(port)});
    }
    internet.run_for(10);

    const byte_vector payload(1000);
    const byte_vector sample = random_bytes(20'000);
    size_t samples = 0;
    for (int round = 0; round < 2000; ++round) {
        for (scripted_peer& flooder : flooders) flooder.send_fragment(round == 0 ? first_fragment : 0, payload);
        if (round % 20 == 0) {
            link_send(*honest.link, sample);
            ++samples;
        }
        internet.run_for(1);
        ASSERT_LE(victim.node->partial_messages().used(), bound);
    }
    ASSERT_TRUE(internet.run_until([&] { return victim.invited.front().messages.size() == samples; }));
    EXPECT_EQ(victim.invited.front().messages.back(), sample);
}

}  // namespace
}  // namespace jme::test

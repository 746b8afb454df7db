// Links: handshake, ids, watermarks, shares and forwarding.
#include "jtunnel/link_flow.h"
#include "transport_fixture.h"

namespace jme::test {
namespace {

// The server is declared first and so exists before the client. The ids matter as well: "b" is
// greater than "a", which decides the high bits of the link ids expected below.
class links : public on_both_transports {
protected:
    recorded_node& server = add_server({.p2pid = "a"});
    recorded_node& client = add_client("b");
};
INSTANTIATE_ON_BOTH_TRANSPORTS(links);

TEST_P(links, hold_messages_until_they_are_accepted) {
    // Leaves the invited link undecided, so that the test can accept it by hand.
    server.accepts = false;
    link_end& near = client.open(
        {.remote_addr = ip_text(server_address.ip), .remote_port = server_address.port, .data = bytes_of("please")});
    EXPECT_EQ(link_get_state(*near.link), link_wait_tunnel);
    // The result is the length of both parts together, 1 + 2 bytes, and they arrive as one
    // message, 010203. Sending already works before there is a tunnel, as the message is held.
    EXPECT_EQ(link_send(*near.link, hex("01"), hex("0203")), 3);
    internet.run_for(100);
    EXPECT_EQ(link_get_state(*near.link), link_inviting);
    link_send(*near.link, hex("04"));

    link_end& far = server.invited.front();
    EXPECT_EQ(far.request, "please");
    // Only the caller may send ahead: the called end gets -1 until it has accepted, and accepting
    // works just once.
    EXPECT_EQ(link_send(*far.link, hex("05")), -1);
    EXPECT_EQ(link_accept(*far.link, far.recording({})), 0);
    EXPECT_EQ(link_accept(*far.link, {}), -1);
    link_send(*far.link, hex("06"));
    internet.run_for(100);
    EXPECT_THAT(far.messages, ElementsAre(hex("010203"), hex("04")));
    EXPECT_THAT(near.messages, ElementsAre(hex("06")));
    EXPECT_THAT(near.notices, ElementsAre(link_notify_connected));
    EXPECT_EQ(link_remote_addr(*near.link), server_address);
}

// Both ends use the same low number for a link. Bit 31 is set at the end that opened it, and bit
// 30 at both ends if the opener has the greater p2pid. So b's first link is 0xc0000001 at b and
// 0x40000001 at a, while a's first is 0x80000001 at a and plain 1 at b.
TEST_P(links, get_distinct_ids_from_both_ends) {
    const link_end& first = client.dial();
    const link_end& second = client.dial();
    ASSERT_TRUE(await(second, link_notify_connected));
    // Opened over the existing tunnel from the other side, which needs the handshake awaited
    // above. Its number starts at 1 again, as each side counts the links it opens.
    const link_end& back = server.open({.manage = link_manage(*server.invited.front().link)});
    const link_end& third = client.dial();
    ASSERT_TRUE(await(back, link_notify_connected));

    EXPECT_EQ(link_id(*first.link), 0xc0000001);
    EXPECT_EQ(link_id(*third.link), 0xc0000003);
    EXPECT_EQ(link_id(*server.invited.front().link), 0x40000001U);
    EXPECT_EQ(link_id(*back.link), 0x80000001);
    EXPECT_EQ(link_peer_link_id(*back.link), 1U);
    EXPECT_EQ(link_get({.cb = client.node, .remote_p2pid = "a", .link_id = 1}), client.invited.front().link);
    EXPECT_EQ(link_get({.manage = link_manage(*first.link), .link_id = 0xc0000002}), second.link);
    // The server has opened only one link, so number 2 without high bits finds nothing, although
    // the client's own second link exists as 0xc0000002.
    EXPECT_FALSE(link_get({.cb = client.node, .remote_p2pid = "a", .link_id = 2}));
    EXPECT_FALSE(link_get({.cb = client.node, .remote_p2pid = "c", .link_id = 1}));

    const link_end& longer = add_client("A0", 3).dial();
    ASSERT_TRUE(await(longer, link_notify_connected));
    EXPECT_EQ(link_id(*longer.link), 0xc0000001) << "the longer id is the greater";
}

TEST_P(links, end_one_by_one_and_take_the_tunnel_along_at_last) {
    const auto token = std::make_shared<int>();
    link_end& first = client.dial({.user_data = token});
    link_end& second = client.dial();
    ASSERT_TRUE(await(second, link_notify_connected));
    server.accepts = false;
    const link_end& refused = client.dial();
    internet.run_for(10);
    // Watching starts after the handshakes, so that seen holds only what the endings cause.
    watch();

    // This is the link not yet accepted; ending it tells the caller released without a connected
    // before it.
    link_destroy(*server.invited.back().link);
    link_send(*first.link, hex("01"));
    // Ending a link drops its user data at once, which the use count of 1 shows, yet the message
    // sent just before still arrives. The end that destroys is not notified itself; only the other
    // one hears released.
    EXPECT_EQ(link_destroy(*first.link), 0);
    EXPECT_EQ(link_destroy(*first.link), -1);
    EXPECT_EQ(token.use_count(), 1);
    internet.run_for(500);
    EXPECT_THAT(refused.notices, ElementsAre(link_notify_released));
    EXPECT_THAT(first.notices, ElementsAre(link_notify_connected));
    EXPECT_THAT(server.invited.front().messages, ElementsAre(hex("01")));
    EXPECT_THAT(server.invited.front().notices, ElementsAre(link_notify_released));
    EXPECT_THAT(seen_from(public_ip(2), msg_release), IsEmpty());

    // With the last link gone the tunnel is released too, by a single msg_release, and its manage
    // no longer opens links.
    link_destroy(*second.link);
    internet.run_for(10);
    EXPECT_EQ(seen_from(public_ip(2), msg_release).size(), 1U);
    EXPECT_FALSE(client.open({.manage = link_manage(*second.link)}).link);
}

TEST_P(links, fall_silent_when_ended_from_a_callback) {
    server.accepts = false;
    link_end& near = client.dial();
    internet.run_for(100);
    int calls = 0;
    // Destroys the node from inside its own delivery. The two messages that are ready behind the
    // first must then not reach the callback, so calls stays at 1.
    link_accept(*server.invited.front().link, {.on_data = [&](const link_ptr&, byte_span) {
        ++calls;
        node_destroy(*server.node);
    }});
    ASSERT_TRUE(await(near, link_notify_connected));
    // The first is lost, so that its resend completes all three at once.
    watch([&](const datagram&) { return seen.size() != 1; });
    for (int i = 0; i < 3; ++i) link_send(*near.link, hex("01"));
    ASSERT_TRUE(await(near, link_notify_released));
    EXPECT_EQ(calls, 1);
}

TEST_P(links, report_overload_rejection_and_relief) {
    link_end& near = client.dial({.overload_size = {3000, 2000, 1000}});
    ASSERT_TRUE(await(near, link_notify_connected));
    near.notices.clear();
    // The internet does not run between these sends, so the queue grows to 1000, 2000 and 3000
    // bytes. The second and third each bring an overload notice, and the fourth would pass the
    // limit of 3000, so it is refused with -1.
    for (const int expected : {1000, 1000, 1000, -1}) EXPECT_EQ(link_send(*near.link, byte_vector(1000)), expected);
    EXPECT_THAT(near.notices, ElementsAre(link_notify_overload, link_notify_overload, link_notify_rejected));
    EXPECT_EQ(link_get_counters(*near.link).rejected_messages, 1U);

    near.notices.clear();
    internet.run_for(500);
    EXPECT_THAT(near.notices, ElementsAre(link_notify_overload_remove));
    EXPECT_EQ(server.invited.front().messages.size(), 3U);
}

TEST_P(links, send_on_past_a_held_message_that_is_rejected) {
    // One byte fills the limit, so the second send is rejected before the link is even connected.
    // The held first message must still go out, and relief follows once it has.
    link_end& near = client.dial({.overload_size = {1, 0, 0}});
    for (int i = 0; i < 2; ++i) link_send(*near.link, hex("01"));
    internet.run_for(500);
    EXPECT_THAT(near.notices, ElementsAre(link_notify_rejected, link_notify_connected, link_notify_overload_remove));
}

TEST_P(links, get_their_maximum_on_a_private_network_until_one_is_rejected) {
    add({.p2pid = "lan", .proxy_local = true, .proxy_port = {1}}, {.ip = 0xac1fff01});
    link_end& near = client.open({.remote_addr = "172.31.255.1",
                                  .remote_port = 1,
                                  .settings = {.min_kbps = 64, .max_kbps = 9000, .overload_size = {10'000, 0, 0}}});
    const auto stream = [&](size_t size) {
        for (int i = 0; i < 1500; ++i) {
            link_send(*near.link, byte_vector(size));
            internet.run_for(10);
        }
    };
    // Fifteen seconds at 100 bytes every 10 ms, far below the maximum, must leave the share at
    // 9000, told once.
    stream(100);
    EXPECT_THAT(near.shares, ElementsAre(9000));

    internet.path.uplink_kbps = 1024;
    // Ends because nothing is delivered meanwhile: the queue reaches its limit of 10'000 bytes and
    // a send returns -1. That rejection ends the fixed maximum, and the slower uplink then brings
    // the share down.
    while (link_send(*near.link, byte_vector(1000)) > 0) {
    }
    stream(1000);
    EXPECT_LT(near.shares.back(), 2000U);
}

TEST_P(links, lead_to_their_own_node_without_a_datagram) {
    watch();
    link_end& near = client.open({.remote_p2pid = "b", .remote_addr = "127.0.0.1", .remote_port = 1});
    // Already connected when open() returns, without running the internet. The message below is
    // likewise delivered inside link_send(), so nothing is left queued.
    ASSERT_THAT(near.notices, ElementsAre(link_notify_connected));
    const byte_vector large = random_bytes(3 << 20);
    link_send(*near.link, large);
    EXPECT_TRUE(client.invited.front().messages == std::vector(1, large));
    EXPECT_EQ(link_get_counters(*near.link).queued_bytes, 0U);

    internet.run_for(40'000);
    link_destroy(*near.link);
    EXPECT_THAT(client.invited.front().notices, ElementsAre(link_notify_released));
    EXPECT_THAT(seen, IsEmpty());
}

TEST_P(links, give_a_whole_status_text_or_none) {
    link_end& near = client.dial();
    ASSERT_TRUE(await(near, link_notify_connected));
    for (int i = 0; i < 300; ++i) {
        link_send(*near.link, byte_vector(1000));
        internet.run_for(10);
    }
    std::array<char, 1024> text{};
    size_t length = 0;
    ASSERT_EQ(link_get_status(*near.link, text, length), 0);
    EXPECT_EQ(std::string_view(text.data()).size(), length);
    // 1000 bytes every 10 ms are 800,000 bits a second, or about 781 kbps of 1024 bits, which the
    // pattern allows as 750 to 799.
    EXPECT_THAT(text.data(), testing::ContainsRegex("urgent_recv_speed = 0kbps\nnormal_send_speed = 7[5-9].kbps\n"));

    // A buffer of exactly length characters has no room for the terminating zero, so the text is
    // left out whole: the call still returns 0, with length 0 and an empty string.
    EXPECT_EQ(link_get_status(*near.link, std::span(text).first(length), length), 0);
    EXPECT_EQ(length, 0U);
    EXPECT_STREQ(text.data(), "");
    link_destroy(*near.link);
    EXPECT_EQ(link_get_status(*near.link, text, length), -1);
}

TEST(link_flow, settles_its_watermarks) {
    constexpr link_watermarks highest{64 << 20, 48 << 20, 16 << 20};
    // Without sizes or times, the marks are 10, 7 and 2 seconds at the maximum rate: 1024 kbps are
    // 131,072 bytes a second, hence 1'310'720 for the first. A maximum below the minimum is raised
    // to it, and no minimum gives the highest marks. Times count in milliseconds: 125 kbps are
    // 16,000 bytes a second, so 30 ms make 480 bytes. They apply only where the three sizes are
    // not all set.
    const std::pair<link_settings, link_watermarks> table[] = {
        {{.min_kbps = 64, .max_kbps = 1024}, {1'310'720, 917'504, 262'144}},
        {{.min_kbps = 1024, .max_kbps = 50}, {1'310'720, 917'504, 262'144}},
        {{.max_kbps = 1024}, highest},
        {{.min_kbps = 1, .max_kbps = 60'000}, highest},
        {{.min_kbps = 1, .max_kbps = 3'355'444}, highest},  // wraps to almost nothing in 32 bits
        {{.overload_size = {1000, 0, 0}}, {1000, 0, 0}},
        {{.min_kbps = 125, .overload_size = {3, 2, 1}, .overload_time = {30, 20, 10}}, {3, 2, 1}},
        {{.min_kbps = 125, .overload_size = {3, 2, 0}, .overload_time = {30, 20, 10}}, {480, 320, 160}},
    };
    for (const auto& [settings, expected] : table) EXPECT_EQ(link_flow(settings).watermarks(), expected);
}

TEST(link_flow, shares_what_reserved_and_measured_rates_leave) {
    const link_flow wide({.min_kbps = 64, .max_kbps = 1024});
    const link_flow narrow({.min_kbps = 64, .max_kbps = 512});
    link_flow measured;
    // The totals must be gathered from all three flows before a share is asked for. Having no
    // configured rates, measured gets no share, but its traffic lowers what the others may divide.
    // It is captured by reference, so counts added later take effect.
    const auto shares = [&](uint32_t tunnel_kbps) {
        rate_totals totals;
        for (const link_flow& flow : {wide, narrow, measured}) flow.add_to(totals);
        EXPECT_FALSE(measured.share_of(tunnel_kbps, false, totals));
        return std::vector{*wide.share_of(tunnel_kbps, false, totals), *narrow.share_of(tunnel_kbps, false, totals)};
    };
    // A tenth of the tunnel is kept back: of 1000 kbps, 900 less the minima is shared in proportion to the ranges.
    EXPECT_THAT(shares(1000), ElementsAre(590, 309));
    // 90 kbps do not even cover the minima, which are given all the same; in the next case there
    // is more than enough, and each flow stops at its maximum.
    EXPECT_THAT(shares(100), ElementsAre(64, 64));
    EXPECT_THAT(shares(9000), ElementsAre(1024, 512));

    // 125 kbps for eight seconds, then three of silence, which leave two fifths of it.
    for (uint64_t now = 0; now < 8000; now += 10) measured.enqueue_counts(160, now);
    // 1138 less its tenth of 113 is 1025, and less the measured 125 it is 900 again, so the shares
    // equal those at 1000 kbps.
    EXPECT_THAT(shares(1138), ElementsAre(590, 309));
    measured.dequeue_counts(160, 11'000);
    EXPECT_THAT(shares(1051), ElementsAre(590, 309));
}

TEST(forwarding, delivers_through_a_relay_and_answers_with_the_result) {
    simulation world(jutp_transport);
    std::vector<std::string> heard;
    const auto on_forward = [&](std::string_view from, byte_span data) {
        heard.push_back(std::string(from) + " says " + std::string(text_of(data)));
    };
    const auto on_forward_ack = [&](const forward_tag& tag, std::string_view from, std::string_view result) {
        heard.push_back(std::to_string(tag[7]) + ' ' + std::string(from) + ':' + std::string(result));
    };
    recorded_node& relay = world.add_server({.p2pid = "relay", .on_forward_ack = on_forward_ack});
    const link_end& way = world.add({.p2pid = "a", .on_forward_ack = on_forward_ack}, {.ip = public_ip(2)}).dial();
    world.add({.p2pid = "reader", .on_forward = on_forward}, {.ip = public_ip(3)}).dial();
    world.add_client("deaf", 4).dial();
    world.internet.run_for(100);

    const auto forward = [&](const link_ptr& first_hop, std::string_view to, bool flag_ack) {
        EXPECT_EQ(utp_link_forward({link_manage(*first_hop), flag_ack, {0, 0, 0, 0, 0, 0, 0, 9}, to, bytes_of("hi")}),
                  0);
        world.internet.run_for(100);
        // Hands over what was heard and empties the list, so each expectation sees only its own
        // forward.
        return std::exchange(heard, {});
    };
    // An empty result after the colon means success, and success is reported only when flag_ack is
    // set.
    EXPECT_THAT(forward(way.link, "reader", true), ElementsAre("a says hi", "9 reader:"));
    EXPECT_THAT(forward(way.link, "reader", false), ElementsAre("a says hi"));
    EXPECT_THAT(forward(way.link, "deaf", true), ElementsAre("9 deaf:to.no_reader"));
    // A node without on_forward is also reported only on request, whereas an offline target and a
    // hop that does not relay, below, are answered even without flag_ack.
    EXPECT_THAT(forward(way.link, "deaf", false), IsEmpty());
    EXPECT_THAT(forward(way.link, "read", false), ElementsAre("9 read:to.offline"));
    EXPECT_THAT(forward(relay.invited.front().link, "x", false), ElementsAre("9 x:proxy.disabel_proxy"));
    EXPECT_EQ(utp_link_forward({.manage = link_manage(*way.link)}), -1);
}

}  // namespace
}  // namespace jme::test

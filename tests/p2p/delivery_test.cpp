// Every message arrives once, whole and in order, whatever the network does.
#include "transport_fixture.h"

namespace jme::test {
namespace {

class delivery : public on_both_transports {
protected:
    /// Connects a link, and waits until all is quiet.
    void SetUp() override {
        recorded_node& server = add_server();
        near = &add_client().dial();
        ASSERT_TRUE(await(*near, link_notify_connected));
        far = &server.invited.front();
        internet.run_for(1000 - internet.now_ms());
    }

    void send_fragments(size_t count) { link_send(*near->link, random_bytes(count * kind.max_payload - 4)); }
    size_t data_sent() const { return seen_from(public_ip(2), msg_data).size(); }
    [[nodiscard]] bool arrives(uint64_t limit_ms) {
        return internet.run_until([&] { return !far->messages.empty(); }, limit_ms);
    }

    link_end* near = nullptr;
    link_end* far = nullptr;
};
INSTANTIATE_ON_BOTH_TRANSPORTS(delivery);

struct weather {
    const char* name;
    path_conditions path;
    size_t messages;  ///< on each of the four streams
    bool send_uniform = false;
};

/// Mostly small, with every size around a fragment's and a few of many fragments.
size_t message_size(size_t index) {
    if (index % 97 == 0) return 20'000 + index;
    return index % 7 == 0 ? 1235 + index % 40 : index % 50;
}

void exchange_in(const transport& kind, const weather& conditions) {
    SCOPED_TRACE(conditions.name);
    simulation world(kind, 7);
    // The 32-bit tick wraps five seconds in, and with it the 28-bit ticks; on the other side a little later.
    constexpr uint64_t wrap_ms = uint64_t{1} << 32;
    recorded_node& server =
        world.add_server({.p2pid = "server", .send_uniform = conditions.send_uniform}, wrap_ms - 5000);
    recorded_node& client = world.add({.p2pid = "client", .send_uniform = conditions.send_uniform},
                                      {.ip = public_ip(2), .clock_start_ms = wrap_ms - 7777});
    world.internet.path = conditions.path;
    server.accepts = false;

    std::vector<std::pair<link_end*, link_end*>> streams;
    for (const bool urgent : {false, true}) {
        link_end& near = client.dial({.urgent = urgent});
        ASSERT_TRUE(world.internet.run_until([&] { return server.invited.size() == client.opened.size(); }));
        link_end& far = server.invited.back();
        link_accept(*far.link, far.recording({.urgent = urgent}));
        streams.insert(streams.end(), {{&near, &far}, {&far, &near}});
    }

    const byte_vector noise = random_bytes(100'000);
    const auto message = [&](size_t stream, size_t index) {
        return byte_span(noise).subspan(index + stream, message_size(index));
    };
    for (size_t index = 0; index < conditions.messages; ++index) {
        for (size_t stream = 0; stream < streams.size(); ++stream) {
            ASSERT_GE(link_send(*streams[stream].first->link, message(stream, index)), 0);
        }
        if (index % 20 == 0) world.internet.run_for(100);
    }
    const auto acknowledged = [&](const auto& stream) {
        return link_get_counters(*stream.first->link).queued_bytes == 0;
    };
    ASSERT_TRUE(world.internet.run_until([&] { return std::ranges::all_of(streams, acknowledged); }, 3'600'000));
    world.internet.run_for(10'000);

    for (size_t stream = 0; stream < streams.size(); ++stream) {
        const auto& received = streams[stream].second->messages;
        ASSERT_EQ(received.size(), conditions.messages);
        for (size_t index = 0; index < received.size(); ++index) {
            ASSERT_TRUE(std::ranges::equal(received[index], message(stream, index))) << stream << ':' << index;
        }
    }
}

TEST_P(delivery, is_exact_in_any_weather) {
    silence_logs();
    const weather table[] = {
        {"calm", {}, 1200},
        {"lossy", {.delay_ms = 20, .loss = 0.2}, 1200},
        {"shuffled", {.delay_ms = 20, .duplication = 0.2, .reordering = 0.3}, 1200},
        {"narrow and paced", {.delay_ms = 20, .loss = 0.05, .uplink_kbps = 1024, .queue_ms = 100}, 1200, true},
    };
    for (const weather& conditions : table) exchange_in(kind, conditions);
}

TEST_P(delivery, is_exact_in_a_storm_until_every_number_has_wrapped) {
    silence_logs();
    exchange_in(kind, {"storm", {.delay_ms = 200, .loss = 0.2, .duplication = 0.05, .reordering = 0.05}, 14'500});
}

TEST_P(delivery, cuts_messages_at_the_payload_limit) {
    watch();
    link_send(*near->link, byte_vector(kind.max_payload - 4));
    EXPECT_EQ(data_sent(), 1U);
    link_send(*near->link, byte_vector(kind.max_payload - 4), hex("01"));
    EXPECT_EQ(data_sent(), 3U);
}

TEST_P(delivery, acknowledges_in_fives_or_after_90_ms) {
    watch();
    send_fragments(7);
    internet.run_for(500);
    const auto acks = seen_from(server_address.ip, msg_ack);
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks[0].sent_ms, 1001U);
    EXPECT_NEAR(acks[1].sent_ms, 1095, 5);
}

TEST_P(delivery, resends_at_once_behind_a_hole) {
    watch([&](const datagram&) { return seen.size() != 1; });
    send_fragments(3);
    EXPECT_TRUE(arrives(5));
    EXPECT_EQ(data_sent(), 4U);
}

TEST_P(delivery, resends_a_lost_tail_after_two_seconds) {
    watch([&](const datagram&) { return seen.size() != 3; });
    send_fragments(3);
    ASSERT_TRUE(arrives(2200));
    EXPECT_GE(internet.now_ms(), 3000U);
}

TEST_P(delivery, stops_at_the_window_and_asks_for_a_lost_ack) {
    watch([](const datagram& sent) { return sent.from != server_address || sent.sent_ms > 1100; });
    send_fragments(kind.window + 1);
    internet.run_for(140);
    EXPECT_EQ(data_sent(), kind.window);
    EXPECT_THAT(seen_from(public_ip(2), msg_ack_req), IsEmpty());
    EXPECT_TRUE(arrives(100));
    EXPECT_EQ(seen_from(public_ip(2), msg_ack_req).size(), 1U);
}

TEST_P(delivery, lets_urgent_messages_overtake) {
    recorded_node& client = add_client("b", 3);
    link_end& bulk = client.dial();
    link_end& urgent = client.dial({.urgent = true});
    ASSERT_TRUE(await(bulk, link_notify_connected) && await(urgent, link_notify_connected));
    link_send(*bulk.link, byte_vector(1'000'000));
    link_send(*urgent.link, bytes_of("now"));
    ASSERT_TRUE(internet.run_until([&] { return link_get_counters(*urgent.link).queued_bytes == 0; }));
    EXPECT_GT(link_get_counters(*bulk.link).queued_bytes, 0U);
}

TEST_P(delivery, takes_a_failed_send_for_a_loss) {
    internet.socket_fault = [](const datagram& sent) {
        return sent.sent_ms == 1000 ? os::io_status::failed : os::io_status::ok;
    };
    EXPECT_EQ(link_send(*near->link, hex("01")), 1);
    EXPECT_TRUE(arrives(2200));
}

TEST_P(delivery, waits_for_a_full_socket_and_gets_past_a_queued_datagram_that_fails) {
    int tries_once_open = 0;
    internet.socket_fault = [&](const datagram& sent) {
        if (sent.sent_ms < 1500) return os::io_status::would_block;
        return ++tries_once_open == 1 ? os::io_status::failed : os::io_status::ok;
    };
    watch();
    send_fragments(20);
    ASSERT_TRUE(arrives(600));
    EXPECT_EQ(data_sent(), 20U);
}

TEST_P(delivery, resends_little_when_datagrams_only_jitter) {
    // On a LAN or Wi-Fi the jitter is larger than the delay itself.
    for (const uint32_t delay_ms : {25U, 5U, 0U}) {
        SCOPED_TRACE(delay_ms);
        simulation world(kind);
        recorded_node& server = world.add_server();
        world.internet.path = {.delay_ms = delay_ms, .jitter_ms = 20};
        link_end& sender = world.add_client().dial();
        ASSERT_TRUE(world.await(sender, link_notify_connected));
        const link_end& receiver = server.invited.back();
        world.watch();
        constexpr size_t fragments = 4000;
        link_send(*sender.link, random_bytes(fragments * kind.max_payload - 4));
        ASSERT_TRUE(world.internet.run_until([&] { return !receiver.messages.empty(); }));
        const size_t resent = world.seen_from(public_ip(2), msg_data).size() - fragments;
        EXPECT_LT(resent, fragments / 10);
    }
}

TEST_P(delivery, goes_on_past_a_datagram_that_a_stranger_numbers_far_ahead_and_resends_nothing_for_it) {
    watch();
    link_send(*near->link, hex("01"));
    ASSERT_TRUE(arrives(100));
    const datagram last = seen_from(public_ip(2), msg_data).back();
    const auto msg_seq = static_cast<uint16_t>(last.bytes[4] | last.bytes[5] << 8);

    // From the client's address, with a good check word and numbers that lie far ahead, yet in the window, the second
    // following the first as the peer's would after a long loss.
    const uint16_t numbers = kind.is_jutp() ? 0x4000 : 10'000;
    for (const uint32_t ahead : {3000, 3001}) {
        byte_vector spoofed;
        byte_writer(spoofed).u8(msg_keepalive).u8(0).le16(numbers).le16((msg_seq + ahead) % numbers).le16(0);
        scripted_peer(internet, kind, last.from, last.to).send_checked(spoofed);
    }
    internet.run_for(1);

    // A stream of five seconds, on a path that loses nothing.
    constexpr size_t messages = 50;
    constexpr size_t fragments_each = 10;
    const size_t sent_before = data_sent();
    for (size_t count = 2; count <= messages + 1; ++count) {
        send_fragments(fragments_each);
        ASSERT_TRUE(internet.run_until([&] { return far->messages.size() == count; }, 1000)) << count;
        internet.run_for(100);
    }
    EXPECT_LT(data_sent() - sent_before, messages * fragments_each * 11 / 10) << "resends for the forged number";
}

TEST_P(delivery, follows_a_peer_that_its_nat_gives_a_new_port_and_no_stranger_beside_it) {
    watch();
    link_send(*near->link, hex("00"));
    ASSERT_TRUE(arrives(100));
    const endpoint inside = seen_from(public_ip(2), msg_data).back().from;
    const endpoint rebound{inside.ip, 41'234};
    const endpoint beside{inside.ip, 40'100};

    // Another program on the peer's host neither moves the tunnel nor hears a release that the peer would hear too.
    scripted_peer stranger(internet, kind, beside, server_address);
    stranger.send(msg_keepalive, 0, {});
    stranger.send_message(hex("00000000 01000000 01000080 00000000"));
    internet.rebind(inside, rebound);
    const uint64_t rebound_at = internet.now_ms();

    for (uint8_t count = 1; count <= 20; ++count) {
        link_send(*near->link, byte_vector{count});
        link_send(*far->link, byte_vector{count});
        internet.run_for(50);
    }
    EXPECT_TRUE(internet.run_until([&] { return far->messages.size() == 21 && near->messages.size() == 20; }, 3000));
    EXPECT_LT(internet.now_ms() - rebound_at, 3000U);
    EXPECT_THAT(near->notices, ElementsAre(link_notify_connected));
    EXPECT_THAT(far->notices, IsEmpty());
    EXPECT_TRUE(std::ranges::none_of(seen, [&](const datagram& sent) { return sent.to == beside; }));
}

TEST_P(delivery, ends_with_a_reason_on_a_path_that_drops_large_datagrams_and_passes_small_ones) {
    // Full fragments, and each message's last, smaller one. Acks and keepalives pass as before.
    const auto stream_for = [&](uint64_t ms) {
        for (const uint64_t end = internet.now_ms() + ms; internet.now_ms() < end && near->notices.size() == 1;) {
            send_fragments(4);
            link_send(*near->link, random_bytes(200));
            internet.run_for(100);
        }
    };
    stream_for(2000);
    ASSERT_GE(far->messages.size(), 30U);
    const uint64_t blocked_at = internet.now_ms();
    internet.filter = [](const datagram& sent) { return sent.bytes.size() <= 1200; };
    stream_for(15'000);
    ASSERT_THAT(near->notices, ElementsAre(link_notify_connected, link_notify_released));
    EXPECT_EQ(near->released_value, link_released_narrow_path);
    EXPECT_LT(internet.now_ms() - blocked_at, 10'000U);
    EXPECT_TRUE(internet.run_until([&] { return far->told(link_notify_released); }, 1000));
}

TEST_P(delivery, goes_on_past_a_full_fragment_that_misses_many_times_while_others_of_its_size_pass) {
    // Heavy loss can fall on one fragment over and over. While full fragments sent after it get through, that says
    // nothing of the size that the path passes.
    std::optional<byte_vector> stuck;
    size_t dropped = 0;
    const uint64_t armed_at = internet.now_ms();
    internet.filter = [&](const datagram& sent) {
        if (type_of(sent) != msg_data || sent.bytes.size() <= 1200 || internet.now_ms() - armed_at > 8000) return true;
        // Scrambling is the same for every send, so a resend ends as the first send did.
        const byte_span tail = byte_span(sent.bytes).last(64);
        if (!stuck) stuck.emplace(tail.begin(), tail.end());
        const bool again = std::ranges::equal(*stuck, tail);
        dropped += again;
        return !again;
    };
    send_fragments(1);
    for (size_t count = 1; count <= 100; ++count) {
        send_fragments(4);
        link_send(*near->link, random_bytes(200));
        internet.run_for(100);
    }
    EXPECT_TRUE(internet.run_until([&] { return far->messages.size() == 1 + 200; }, 60'000));
    EXPECT_GE(dropped, 6u);
    EXPECT_THAT(near->notices, ElementsAre(link_notify_connected));
}

TEST_P(delivery, goes_on_through_heavy_loss_of_any_size) {
    internet.path.loss = 0.2;
    for (size_t count = 1; count <= 150; ++count) {
        send_fragments(4);
        link_send(*near->link, random_bytes(200));
        internet.run_for(100);
    }
    EXPECT_TRUE(internet.run_until([&] { return far->messages.size() == 300; }, 60'000));
    EXPECT_THAT(near->notices, ElementsAre(link_notify_connected));
}

}  // namespace
}  // namespace jme::test

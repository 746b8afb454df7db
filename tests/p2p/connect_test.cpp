// How tunnels come about and how they end.
#include "jtunnel/tunnel_cb.h"
#include "support/name_server.h"
#include "transport_fixture.h"

namespace jme::test {
namespace {

std::vector<uint64_t> times_of(const std::vector<datagram>& datagrams) {
    std::vector<uint64_t> times;
    for (const datagram& sent : datagrams) times.push_back(sent.sent_ms);
    return times;
}

bool involves_server(const datagram& sent) {
    return sent.from.ip == server_address.ip || sent.to.ip == server_address.ip;
}

class connecting : public on_both_transports {
protected:
    recorded_node& add_behind_nat(const std::string& p2pid, uint8_t host) {
        return add({.p2pid = p2pid}, {.ip = public_ip(host), .private_ip = 0x0a000000U | host});
    }

    /// A relay passes connects on only over tunnels, so both sides need one.
    void meet_at_a_relay() {
        add_server();
        caller = &add_behind_nat("a", 2);
        callee = &add_behind_nat("b", 3);
        caller->dial();
        callee->dial();
        internet.run_for(1000);
    }

    std::vector<endpoint> connects_from(uint8_t host) const {
        std::vector<endpoint> destinations;
        for (const datagram& sent : seen_from(public_ip(host), msg_connect)) destinations.push_back(sent.to);
        return destinations;
    }

    recorded_node* caller = nullptr;
    recorded_node* callee = nullptr;
};
INSTANTIATE_ON_BOTH_TRANSPORTS(connecting);

TEST_P(connecting, refuses_what_cannot_work) {
    EXPECT_FALSE(kind.create({}));
    EXPECT_FALSE(kind.create({.p2pid = std::string(1400, 'x')}));
    recorded_node& client = add_client();
    EXPECT_FALSE(client.open({.remote_p2pid = "b"}).link);
    EXPECT_FALSE(client.open({.proxy_addr = "198.51.100.1", .proxy_port = 1}).link);
    EXPECT_FALSE(client.dial_through_server(std::string(1400, 'x')).link);

    internet.socket_fault = [](const datagram&) { return os::io_status::failed; };
    const link_end& unsent = client.dial();
    EXPECT_FALSE(unsent.link);
    internet.run_for(20'000);
    EXPECT_THAT(unsent.notices, IsEmpty());
}

TEST_P(connecting, gives_up_on_a_silent_peer_or_relay_after_five_attempts) {
    watch();
    const link_end& direct = add_client("a", 2).dial();
    const link_end& relayed = add_client("b", 3).dial_through_server("c");
    ASSERT_TRUE(await(direct, link_notify_released));
    ASSERT_TRUE(await(relayed, link_notify_released));

    EXPECT_EQ(internet.now_ms(), 10'000U);
    EXPECT_EQ(link_get_state(*direct.link), link_wait_tunnel);
    for (const uint8_t host : {2, 3}) {
        EXPECT_THAT(times_of(seen_from(public_ip(host), msg_connect)), ElementsAre(0, 2000, 4000, 6000, 8000));
    }
}

TEST_P(connecting, dials_names_once_their_addresses_come_and_ends_the_links_of_one_that_is_not_found) {
    const test_name_server names({{"server.example", server_address.ip}}, {.deadline_ms = 500});
    // The addresses come on the resolver's threads, in real time.
    const auto told = [&](const link_end& end, link_notify_type type) {
        return wait_until([&] { return internet.run_for(10), end.told(type); });
    };
    add_server();
    recorded_node& client = add_client("a", 2);
    const link_create_param by_name{.remote_addr = "server.example", .remote_port = server_address.port};
    const link_end& first = client.open(by_name);
    const link_end& second = client.open(by_name);
    const link_end& unknown = client.open({.remote_addr = "server.invalid", .remote_port = server_address.port});
    const link_end& stalled = client.open({.remote_addr = "stalled.example", .remote_port = server_address.port});
    ASSERT_TRUE(first.link && second.link && unknown.link && stalled.link);
    EXPECT_EQ(link_manage(*first.link), link_manage(*second.link)) << "one tunnel waits for the name";

    EXPECT_TRUE(told(first, link_notify_connected));
    EXPECT_TRUE(told(second, link_notify_connected));
    EXPECT_EQ(link_remote_addr(*first.link), server_address);
    EXPECT_TRUE(told(unknown, link_notify_released));
    EXPECT_TRUE(told(stalled, link_notify_released));
    EXPECT_EQ(link_get_state(*stalled.link), link_wait_tunnel);

    recorded_node& other = add_client("b", 3);
    ASSERT_TRUE(told(other.dial(), link_notify_connected));
    const link_end& relayed =
        other.open({.remote_p2pid = "a", .proxy_addr = "server.example", .proxy_port = server_address.port});
    EXPECT_TRUE(told(relayed, link_notify_connected));
}

TEST_P(connecting, completes_when_the_answer_is_lost_and_data_comes_instead) {
    recorded_node& server = add_server();
    watch([&](const datagram& sent) { return sent.from != server_address || seen.size() > 2; });
    add_client().dial();
    internet.run_for(100);
    const link_end& back = server.open({.remote_p2pid = "a"});
    EXPECT_TRUE(await(back, link_notify_connected, 1000));
}

TEST_P(connecting, finds_a_peer_behind_a_nat_through_a_relay) {
    meet_at_a_relay();
    // Every early attempt is lost, as at a NAT that has not been opened yet.
    watch([](const datagram& sent) { return involves_server(sent) || sent.sent_ms > 2000; });
    link_end& end = caller->dial_through_server("b");
    internet.run_for(100);
    EXPECT_THAT(connects_from(2),
                ElementsAre(server_address, endpoint{public_ip(3), 40'000}, endpoint{public_ip(3), 40'002},
                            endpoint{public_ip(3), 40'001}, endpoint{0x0a000003, 40'000}));
    ASSERT_TRUE(await(end, link_notify_connected));
    EXPECT_EQ(link_remote_p2pid(*callee->invited.front().link), "a");

    watch([](const datagram& sent) { return !involves_server(sent); });
    link_send(*end.link, bytes_of("past the relay"));
    EXPECT_TRUE(internet.run_until([&] { return !callee->invited.front().messages.empty(); }));
}

TEST_P(connecting, calls_the_addresses_that_a_relay_names_in_one_round) {
    meet_at_a_relay();
    // The caller's attempts never arrive, so each side hears only the relay.
    watch(involves_server);
    caller->dial_through_server("b");
    internet.run_for(9'000);
    std::vector<endpoint> called = connects_from(3);
    std::erase(called, server_address);
    EXPECT_EQ(called.size(), 4U) << "the public address, the two next ports and the private one, once each";
}

TEST_P(connecting, has_a_relay_pass_on_only_what_its_peers_send_and_where_it_sees_them) {
    meet_at_a_relay();
    constexpr uint32_t victim_ip = 0xcb007105;
    const endpoint victim{victim_ip, 7000};
    const endpoint seen_at{public_ip(2), 40'000};
    watch();
    // A stranger, whether it claims to have been relayed or not, and a peer of the relay that names a public address.
    scripted_peer stranger(internet, kind, {public_ip(66), 5000}, server_address);
    for (const uint8_t hops : {0, 1, 3}) {
        stranger.connect(
            {.hop_count = hops, .private_addr = victim, .public_addr = victim, .from_p2pid = "s", .to_p2pid = "b"});
    }
    scripted_peer(internet, kind, seen_at, server_address)
        .connect({.hop_count = 3,
                  .private_addr = {0x0a000002, 40'000},
                  .public_addr = victim,
                  .from_p2pid = "a",
                  .to_p2pid = "b"});
    internet.run_for(12'000);

    EXPECT_EQ(std::ranges::count(seen, victim_ip, [](const datagram& sent) { return sent.to.ip; }), 0);
    EXPECT_THAT(connects_from(3), testing::Contains(seen_at)) << "the callee calls where the relay saw the caller";
}

TEST_P(connecting, calls_a_peer_without_a_nat_straight_back) {
    meet_at_a_relay();
    recorded_node& unhidden = add_client("c", 4);
    ASSERT_TRUE(await(unhidden.dial(), link_notify_connected));
    watch();
    ASSERT_TRUE(await(unhidden.dial_through_server("b"), link_notify_connected));
    EXPECT_THAT(connects_from(3), ElementsAre(endpoint{public_ip(4), 40'000}));
}

TEST_P(connecting, starts_over_on_new_ports_when_the_first_ones_stay_shut) {
    meet_at_a_relay();
    watch([](const datagram& sent) {
        return involves_server(sent) || (sent.from.port != 40'000 && sent.to.port != 40'000);
    });
    ASSERT_TRUE(await(caller->dial_through_server("b"), link_notify_connected));
    EXPECT_NEAR(internet.now_ms(), 11'000, 50);
}

TEST_P(connecting, gives_up_after_two_restarts_and_a_last_wait) {
    meet_at_a_relay();
    watch(involves_server);
    const uint64_t start_ms = internet.now_ms();
    const link_end& end = caller->dial_through_server("b");
    ASSERT_TRUE(await(end, link_notify_released, 120'000));
    EXPECT_EQ(std::ranges::count(connects_from(2), server_address), 3);
    EXPECT_NEAR(internet.now_ms() - start_ms, 14'000 + 20'000, 100)
        << "the restarts come quickly, as attempts are not counted anew";
    EXPECT_EQ(link_get_state(*end.link), link_wait_tunnel) << "which a channel reports as a failed connect";
}

TEST_P(connecting, sweeps_every_port_in_the_nat_test_mode) {
    const scoped_environment test_mode(kind.nat_test_variable, "1");
    meet_at_a_relay();
    std::vector<uint16_t> swept;
    internet.filter = [&](const datagram& sent) {
        if (sent.sent_ms > 11'000 && sent.from.ip == public_ip(2) && !involves_server(sent)) {
            swept.push_back(sent.to.port);
        }
        return involves_server(sent);
    };
    const link_end& end = caller->dial_through_server("b");
    internet.run_for(13'000);
    EXPECT_EQ(swept.size(), 99U) << "port 0 cannot be sent to";
    ASSERT_TRUE(await(end, link_notify_released, 1'400'000));
    ASSERT_EQ(swept.size(), 65'535U);
    EXPECT_EQ(swept.back(), 65'535);
}

TEST_P(connecting, waits_as_the_callee_while_the_sweep_finds_its_port) {
    const scoped_environment test_mode(kind.nat_test_variable, "1");
    meet_at_a_relay();
    // As at a NAT that gives each destination a port of its own: the callee is reached only by the sweep's connect
    // to the port that it opened, 400 sweeps in, and the caller only once that has come through.
    bool opened = false;
    watch([&](const datagram& sent) {
        if (involves_server(sent)) return true;
        if (sent.from.ip == public_ip(3)) return opened;
        opened = opened || (sent.sent_ms > 11'000 && sent.to == endpoint{public_ip(3), 40'000});
        return opened;
    });
    link_end& end = caller->dial_through_server("b");
    ASSERT_TRUE(await(end, link_notify_connected, 1'000'000));
    EXPECT_GT(internet.now_ms(), 700'000U);
    internet.run_for(60'000);
    EXPECT_THAT(end.notices, ElementsAre(link_notify_connected)) << "the callee answers from the same tunnel";
    ASSERT_EQ(callee->invited.size(), 1U);
    EXPECT_TRUE(link_is_connected(*callee->invited.front().link));
}

TEST_P(connecting, ends_a_tunnel_that_carries_no_link) {
    add_server();
    std::vector<tunnel_notify_type> notices;
    const tunnel_ptr tunnel = tunnel_create(
        {.cb = add_client().node,
         .remote_addr = ip_text(server_address.ip),
         .remote_port = server_address.port,
         .callbacks = {.on_notify = [&](const tunnel_notify& notice) { notices.push_back(notice.type); }}});
    const auto told = [&](tunnel_notify_type type) { return std::ranges::count(notices, type) > 0; };
    ASSERT_TRUE(internet.run_until([&] { return told(tunnel_notify_type::connected); }));
    // The server ends its side, and its release ends ours once the server has not answered our check.
    EXPECT_TRUE(internet.run_until([&] { return told(tunnel_notify_type::inactive); }, 12'000))
        << "the server ends its side";
}

TEST_P(connecting, replaces_the_tunnel_of_a_peer_that_has_restarted) {
    recorded_node& server = add_server();
    ASSERT_TRUE(await(add_client("a", 2).dial(), link_notify_connected));
    internet.run_for(100);
    // The first has gone without a word. Until it has not answered the server's check, it keeps its tunnel.
    watch([](const datagram& sent) { return sent.from.ip != public_ip(2) && sent.to.ip != public_ip(2); });
    ASSERT_TRUE(await(add_client("a", 3).dial(), link_notify_connected, 10'000));
    EXPECT_THAT(server.invited.front().notices, ElementsAre(link_notify_released));
    EXPECT_TRUE(link_is_connected(*server.invited.back().link));
}

TEST_P(connecting, does_not_take_a_stranger_at_the_dialled_address_for_the_peer) {
    const link_end& end = add_client().open(
        {.remote_p2pid = "server", .remote_addr = ip_text(server_address.ip), .remote_port = server_address.port});
    watch();
    scripted_peer(internet, kind, server_address, {public_ip(2), 40'000}).connect({.from_p2pid = "other"});
    internet.run_for(100);
    EXPECT_THAT(end.notices, ElementsAre(link_notify_released));
    EXPECT_THAT(seen_from(public_ip(2), msg_data), IsEmpty());
}

TEST_P(connecting, keeps_two_addresses_of_a_peer_and_not_a_third) {
    tunnel_ptr made;
    add_server({.p2pid = "server", .on_tunnel_create = [&](const tunnel_ptr& tunnel) {
                    made = tunnel;
                    link_manage_on_tunnel_create(tunnel);
                }});
    const auto from_port = [&](uint16_t port) {
        return scripted_peer(internet, kind, {public_ip(9), port}, server_address);
    };
    for (const uint16_t port : {1, 2, 3}) from_port(port).connect({.instance = 7, .from_p2pid = "a"});
    internet.run_for(10);
    watch();
    for (const uint16_t port : {1, 2, 3}) from_port(port).send(msg_keepalive, 0, {});
    internet.run_for(10);
    ASSERT_TRUE(made);
    EXPECT_THAT(made->addresses(), ElementsAre(endpoint{public_ip(9), 1}, endpoint{public_ip(9), 2}));
    EXPECT_THAT(seen, IsEmpty()) << "no release to another port of the peer's host, which its NAT may pass on";
}

TEST_P(connecting, keeps_an_idle_tunnel_alive_and_ends_it_32_seconds_after_the_peer_dies) {
    add_server();
    const link_end& end = add_client().dial();
    ASSERT_TRUE(await(end, link_notify_connected));
    internet.run_for(1000);
    watch([](const datagram& sent) { return sent.sent_ms < 45'000; });
    ASSERT_TRUE(await(end, link_notify_released, 100'000));

    const auto keepalives = times_of(seen_from(server_address.ip, msg_keepalive));
    ASSERT_GE(keepalives.size(), 4U);
    EXPECT_EQ(keepalives[3] - keepalives[0], 30'000U);
    EXPECT_NEAR(internet.now_ms() - keepalives[3], 32'000, 10);
    EXPECT_EQ(seen_from(public_ip(2), msg_release).size(), 1U);
    EXPECT_EQ(end.released_value, link_released_unanswered);
}

TEST_P(connecting, tells_a_link_with_messages_under_way_within_10_seconds_that_the_peer_stopped_answering) {
    add_server();
    const link_end& end = add_client().dial();
    ASSERT_TRUE(await(end, link_notify_connected));
    EXPECT_EQ(end.released_value, 0U);
    watch([](const datagram& sent) { return sent.from != server_address; });
    const uint64_t silent_from_ms = internet.now_ms();
    link_send(*end.link, bytes_of("anyone?"));
    ASSERT_TRUE(await(end, link_notify_released, 60'000));
    EXPECT_NEAR(internet.now_ms() - silent_from_ms, 10'000, 200);
    EXPECT_EQ(end.released_value, link_released_unanswered);
}

TEST_P(connecting, ends_every_link_silently_with_its_node) {
    recorded_node& server = add_server();
    recorded_node& client = add_client();
    const link_end& connected = client.dial();
    const link_end& unanswered = client.open({.remote_addr = "198.51.100.77", .remote_port = 1});
    ASSERT_TRUE(await(connected, link_notify_connected));

    EXPECT_EQ(node_destroy(*client.node), 0);
    EXPECT_EQ(node_destroy(*client.node), -1);
    EXPECT_EQ(node_wait(*client.node), 1);
    EXPECT_FALSE(client.dial().link);
    EXPECT_EQ(link_send(*unanswered.link, bytes_of("x")), -1);
    // Its release ends the server's side once the client has not answered a check: a stranger could send one.
    EXPECT_TRUE(await(server.invited.front(), link_notify_released, 2000));
    EXPECT_THAT(connected.notices, ElementsAre(link_notify_connected));
    EXPECT_THAT(unanswered.notices, IsEmpty());
}

TEST_P(connecting, serves_bare_tunnels_too) {
    std::vector<std::string> received;
    std::vector<tunnel_notify_type> far_notices;
    const tunnel_callbacks far_side{
        .on_data = [&](byte_span message) { received.emplace_back(text_of(message)); },
        .on_notify = [&](const tunnel_notify& notice) { far_notices.push_back(notice.type); }};
    add_server({.p2pid = "server",
                .on_tunnel_create = [&](const tunnel_ptr& tunnel) { tunnel_set_callbacks(*tunnel, far_side); }});

    std::vector<tunnel_notify> notices;
    const tunnel_create_param param{
        .cb = add_client().node,
        .remote_addr = ip_text(server_address.ip),
        .remote_port = server_address.port,
        .callbacks = {.on_notify = [&](const tunnel_notify& notice) { notices.push_back(notice); }}};
    const tunnel_ptr tunnel = tunnel_create(param);
    ASSERT_TRUE(internet.run_until([&] { return !notices.empty(); }));
    EXPECT_EQ(tunnel_create(param), tunnel);

    const auto ref = std::make_shared<int>();
    EXPECT_EQ(tunnel_send(*tunnel, {}), -1);
    EXPECT_EQ(tunnel_send(*tunnel, bytes_of("hello"), ref), 5);
    internet.run_for(200);
    EXPECT_EQ(tunnel_destroy(*tunnel), 0);
    EXPECT_EQ(tunnel_send(*tunnel, bytes_of("late")), -1);
    internet.run_for(2000);

    EXPECT_THAT(received, ElementsAre("hello"));
    EXPECT_THAT(far_notices, ElementsAre(tunnel_notify_type::connected, tunnel_notify_type::inactive));
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[1].ref.lock(), ref);
    EXPECT_NEAR(notices[1].delay, 95, 10) << "the peer's ack waits for 90 ms";
}

}  // namespace
}  // namespace jme::test

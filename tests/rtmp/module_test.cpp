// The library on real sockets, with itself or a misbehaving socket at the other end.
#include <gmock/gmock.h>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "rtmp_kit/library_peer.h"
#include "support/support.h"

namespace jme::test {
namespace {

os::socket connect_and_send(uint16_t port, byte_span bytes) {
    os::socket socket = netx_connect_by_addr({loopback_ip, port});
    EXPECT_TRUE(wait_until([&] { return socket.send(bytes).ok(); }));
    return socket;
}

bool is_closed_by_peer(os::socket& socket) {
    std::array<uint8_t, 4096> ignored;
    const os::io_status status = socket.receive(ignored).status;
    return status == os::io_status::closed || status == os::io_status::reset;
}

TEST(rtmp_module, bad_peers_cost_only_their_own_connection) {
    const uint16_t port = free_port();
    library_peer server(port), reading, deaf;
    reading.connect(port);
    const rtmp_conn_ptr to_reading = server.next_opened();
    deaf.connect(port);
    const rtmp_conn_ptr to_deaf = server.next_opened();
    deaf.stop();

    byte_vector garbage = random_bytes(8000);
    garbage[0] = 'G';
    os::socket no_handshake = connect_and_send(port, garbage);
    garbage[0] = 3;
    garbage[handshakes::greeting_size + handshakes::block_size] = 0xff;
    os::socket no_chunks = connect_and_send(port, garbage);
    const os::socket half_handshake = connect_and_send(port, byte_span(garbage).first(700));

    const byte_vector picture = random_bytes(60'000);
    size_t sent = 0;
    while (server.count("overload_discard") < 20) {
        ASSERT_LT(sent++, 2000u) << "the queue has no bound";
        for (const rtmp_conn_ptr& player : {to_deaf, to_reading}) {
            ASSERT_EQ(rtmp_send_media(*player, false, {picture}, 0), 0);
        }
        ASSERT_TRUE(wait_until([&] { return reading.message_count() == sent; }));
    }
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(no_handshake); }));
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(no_chunks); }));
    EXPECT_EQ(server.count("close"), 0u);

    deaf.start();
    EXPECT_TRUE(wait_until([&] { return deaf.message_count() == sent - 20; }))
        << "what was not discarded arrives whole";
}

TEST(rtmp_module, a_stranger_s_random_bytes_are_said_once_with_their_cause) {
    const uint16_t port = free_port();
    library_peer server(port);
    // Where the cases share a process, an earlier one's stranger would have had this site's line.
    printf_ex_forget_repeats();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 20; ++round) {
        byte_vector garbage = random_bytes(4000);
        garbage[0] = static_cast<uint8_t>(4 + round);
        os::socket stranger = connect_and_send(port, garbage);
        EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(stranger); }));
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    const auto faults = std::ranges::count_if(split(logged, "\n"), [](std::string_view line) {
        return line.starts_with("err: ") || line.starts_with("warn: ") || line.find("] err: ") != line.npos ||
               line.find("] warn: ") != line.npos;
    });
    EXPECT_EQ(faults, 1) << logged;
    EXPECT_THAT(logged, testing::HasSubstr("(version[0x04])")) << logged;
}

TEST(rtmp_module, an_overload_ends_although_the_paused_source_sends_nothing_more) {
    test_clock clock;
    const uint16_t port = free_port();
    library_peer server(port), client;
    client.connect(port);
    const rtmp_conn_ptr player = server.next_opened();
    for (int i = 0; i < 2; ++i) rtmp_send_media(*player, false, {byte_vector(70'000)}, 0);
    EXPECT_EQ(server.count("overload_warn"), 1u);
    ASSERT_TRUE(wait_until([&] { return client.message_count() == 2; }));

    EXPECT_TRUE(wait_until([&] {
        clock.advance_ms(100);
        return server.count("overload_remove") == 1;
    }));
}

TEST(rtmp_module, a_server_that_refuses_or_hangs_up_closes_the_client_in_its_first_state) {
    library_peer client;
    const rtmp_conn_ptr refused = client.connect(free_port());
    ASSERT_TRUE(wait_until([&] { return client.count("close") == 1; }));
    EXPECT_EQ(rtmp_conn_get_state(*refused), rtmp_state::awaiting_s1);

    const uint16_t port = free_port();
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, port});
    const rtmp_conn_ptr dropped = client.connect(port);
    EXPECT_EQ(rtmp_send_ctrl(*dropped, {"ctrl", "idr"}), rtmp_ctrl_not_queued) << "it would land in the handshake";
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(netx_accept(listener)); }));
    ASSERT_TRUE(wait_until([&] { return client.count("close") == 2; }));
    EXPECT_EQ(rtmp_conn_get_state(*dropped), rtmp_state::awaiting_s1);
}

TEST(rtmp_module, half_open_and_silent_peers_are_timed_out) {
    test_clock clock;
    const uint16_t port = free_port();
    library_peer server(port, {.setup_timeout_ms = 1000}), client(0, {.setup_timeout_ms = 1000});
    os::socket half_handshake = connect_and_send(port, byte_vector(700, 3));
    os::socket handshake_only = connect_and_send(port, byte_vector(handshakes::greeting_size, 3));
    client.connect(port);
    const rtmp_conn_ptr player = server.next_opened();

    const uint16_t silent_port = free_port();
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, silent_port});
    client.connect(silent_port);
    os::socket silent;
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(silent = netx_accept(listener)); }));

    clock.advance_ms(1000);
    EXPECT_TRUE(wait_until([&] { return client.count("close") == 1; })) << "a server that says nothing";
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(half_handshake); }));
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(handshake_only); }));
    EXPECT_EQ(rtmp_conn_not_ready(*player), 0) << "a player in its stream has longer";
    EXPECT_EQ(server.count("close"), 0u);
}

TEST(rtmp_module, strangers_that_fill_the_table_make_room_for_a_real_client) {
    const uint16_t port = free_port();
    library_peer server(port, {.max_counts = 4}), client;
    std::vector<os::socket> strangers;
    for (int i = 0; i < 3; ++i) strangers.push_back(connect_and_send(port, byte_vector(10, 3)));
    client.connect(port);
    EXPECT_TRUE(server.next_opened());
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(strangers.front()); })) << "the one that waited longest";
}

TEST(rtmp_module, destroying_it_frees_the_port_and_leaves_its_connections_safe_to_call) {
    const uint16_t port = free_port();
    library_peer client;
    for (size_t round = 1; round <= 2; ++round) {
        auto server = std::make_unique<library_peer>(port);
        client.connect(port);
        const rtmp_conn_ptr player = server->next_opened();
        server.reset();
        EXPECT_EQ(rtmp_send_media(*player, true, {hex("af")}, 0), -1);
        EXPECT_EQ(rtmp_destroy_conn(*player), -1);
        EXPECT_TRUE(wait_until([&] { return client.count("close") == round; }));
    }
}

TEST(rtmp_module, either_end_may_be_destroyed_in_the_middle_of_sending) {
    const uint16_t port = free_port();
    library_peer server(port), client;
    const byte_vector picture(70'000);
    for (size_t round = 1; round <= 20; ++round) {
        const rtmp_conn_ptr sending = client.connect(port, rtmp_conn_type::publish_live);
        const rtmp_conn_ptr receiving = server.next_opened();
        const size_t before = server.message_count();
        const jthread sender = jthread_create([&] {
            while (rtmp_send_media(*sending, false, {picture}, 0) == 0) std::this_thread::yield();
        });
        EXPECT_TRUE(wait_until([&] { return server.message_count() > before + 1; }));
        EXPECT_EQ(rtmp_destroy_conn(round % 2 ? *sending : *receiving), 0);
        EXPECT_TRUE(wait_until([&] { return server.count("close") + client.count("close") == round; }));
    }
    EXPECT_EQ(server.count("close"), 10u) << "only the other end is told";
}

}  // namespace
}  // namespace jme::test

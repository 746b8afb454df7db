#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <vector>

#include "jcore/net/net_ex.h"
#include "jcore/net/netx_listener.h"
#include "jcore/net/netx_poll.h"
#include "jcore/time/tick.h"
#include "support/support.h"

namespace jme {
namespace {

TEST(netx_listener, rests_when_descriptors_run_out_and_then_takes_the_waiting_connection) {
    test_clock clock;
    const auto set = netx_create(1);
    const uint16_t port = test::free_port();
    netx_listener listener;
    ASSERT_TRUE(listener.open(*set, port, {os::poll_read}));
    const auto is_reported = [&] {
        netx_event events[1];
        listener.resume();
        return netx_wait(*set, events, 0) == 1;
    };
    const os::socket client = netx_connect_by_addr({loopback_ip, port});
    ASSERT_TRUE(test::wait_until(is_reported));

    rlimit usual{};
    getrlimit(RLIMIT_NOFILE, &usual);
    const rlimit none{0, usual.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none);
    const os::socket refused = listener.accept();
    setrlimit(RLIMIT_NOFILE, &usual);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(is_reported());

    clock.advance_ms(netx_listener::rest_ms);
    EXPECT_TRUE(is_reported());
    EXPECT_TRUE(listener.accept());
}

TEST(poll_set, refuses_a_handle_that_the_system_will_not_watch_and_keeps_nothing_of_it) {
    // Linux's poller asks the system, which knows a closed descriptor for none.
    const auto set = netx_create(2);
    os::socket closed(os::socket_type::udp);
    const os::socket_handle gone = closed.handle();
    closed.close();
    EXPECT_EQ(netx_ctl(*set, netx_event_add, gone, {os::poll_read}), -1);
    EXPECT_EQ(netx_ctl(*set, netx_event_del, gone), -3);
}

/// How often the system sent a connection's segments again; for one that is being opened, its SYN.
uint32_t resends_of(const os::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    EXPECT_EQ(getsockopt(static_cast<int>(socket.handle()), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    return info.tcpi_total_retrans;
}

TEST(sockets, a_burst_of_connections_is_held_whole_until_the_server_accepts) {
    // As viewers come when a stream starts. A connection that finds the server's queue full is dropped, and the
    // system tries it again a second later: what the system says of each connection tells, however slowly this
    // thread runs.
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, test::free_port()}, address_reuse::yes);
    const auto set = netx_create(os::poller::max_entries);
    constexpr size_t burst = 300;
    std::vector<os::socket> clients;
    for (uintptr_t i = 0; i < burst; ++i) {
        clients.push_back(netx_connect_by_addr(listener.local_endpoint().value()));
        netx_ctl(*set, netx_event_add, clients.back().handle(), {os::poll_write | os::poll_exception, i});
    }
    std::vector<netx_event> events(burst);
    size_t connected = 0;
    EXPECT_TRUE(test::wait_until([&] {
        const int count = netx_wait(*set, events, 10);
        for (const netx_event& event : std::span(events).first(static_cast<size_t>(std::max(count, 0)))) {
            EXPECT_EQ(event.events, os::poll_write);
            ++connected;
            netx_ctl(*set, netx_event_mod, clients[event.user1].handle(), {});
        }
        return connected == burst;
    }));
    size_t resent = 0;
    for (const os::socket& client : clients) resent += resends_of(client) > 0;
    EXPECT_EQ(resent, 0u) << "connections that the server's queue had no room for";
    for (const os::socket& client : clients) netx_ctl(*set, netx_event_del, client.handle());
}

}  // namespace
}  // namespace jme

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "jcore/net/net_ex.h"
#include "jcore/net/netx_listener.h"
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

}  // namespace
}  // namespace jme

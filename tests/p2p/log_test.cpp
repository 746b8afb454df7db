// The transports' log lines: what a peer can make happen by the thousand is said once a second.
#include <gmock/gmock.h>

#include <algorithm>

#include "jtunnel/log.h"

namespace jme::p2p {
namespace {

TEST(p2p_log, a_line_that_peers_can_repeat_at_will_is_said_once_a_second_from_each_place) {
    static constinit log_module module("tests.p2p.log");
    const log_target tunnel{module, "p2pex"};
    testing::internal::CaptureStdout();
    // As relayed and spoofed connects make a called side give up, or fail to answer, again and again.
    for (int i = 0; i < 2000; ++i) {
        P2P_WARN(tunnel, "@_tunnel__on_timeout_connect", "called connect caller fail");
        P2P_ERR(tunnel, "@_tunnel__on_msg_connect", "fail when @_tunnel__send_msg_connect");
    }
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(first, '\n'), 2) << first;

    // What they held back is said in the form of every other line: the count after the place.
    testing::internal::CaptureStdout();
    printf_ex_write_held_counts(true);
    const std::string counts = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(counts, '\n'), 2) << counts;
    EXPECT_THAT(counts,
                testing::ContainsRegex("caller fail log_test.cpp:[0-9]+ \\(recurred 1999 times in [0-9.]+ s\\)"));
    const std::string logged = first + counts;
    EXPECT_THAT(logged, testing::HasSubstr("warn: p2pex_tunnel__on_timeout_connect() called connect caller fail"));
    EXPECT_THAT(logged,
                testing::HasSubstr("err: p2pex_tunnel__on_msg_connect() fail when p2pex_tunnel__send_msg_connect"));
}

}  // namespace
}  // namespace jme::p2p

// What the log holds back is written when the process ends (a forked child, so Linux only).

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("tests.foundation.log_exit");

namespace jme {
namespace {

/// Logs a burst of one failure at one site, as a flood of datagrams from one peer would.
void burst(int times, const char* subject) {
    for (int i = 0; i < times; ++i) JME_WARN_FOR(subject, "bad datagram from peer[%s] %d", subject, i);
}

TEST(log, counts_that_are_held_back_are_written_when_the_process_ends) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_ends[1], 1);
        burst(50, "10.2.2.2");
        burst(7, "10.3.3.3");
        std::exit(0);
    }
    close(pipe_ends[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t size; (size = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(std::ranges::count(said, '\n'), 4) << said;
    EXPECT_THAT(said, testing::HasSubstr("peer[10.2.2.2] 0 log_exit_test.cpp:"));
    EXPECT_THAT(said, testing::HasSubstr("(recurred 49 times in "));
    // Each count names only what it counted.
    EXPECT_THAT(said, testing::ContainsRegex("peer\\[10.3.3.3\\] 0 log_exit_test.cpp:[0-9]+ \\(recurred 6 times in "));
}

}  // namespace
}  // namespace jme

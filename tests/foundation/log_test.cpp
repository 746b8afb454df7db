#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jcore/log/log_writer.h"
#include "jcore/log/printf_ex.h"
#include "platforms/api/clock.h"
#include "platforms/api/system.h"
#include "support/support.h"

JME_LOG_TAG("tests.foundation.log");

namespace jme {
namespace {

using test::scoped_environment;
using testing::ElementsAre;

/// The content of each log file in a directory, in the order of their message counts.
std::vector<std::string> logs_in(const std::string& directory) {
    std::map<int, std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(os::to_path(directory))) {
        const std::string name = os::from_path(entry.path());
        logs[std::stoi(name.substr(name.rfind('-') + 1))] = test::read_file(name);
    }
    std::vector<std::string> contents;
    for (auto& [counts, content] : logs) contents.push_back(content);
    return contents;
}

TEST(log, settings_come_from_the_environment) {
    const scoped_environment level("printf_ex_level", "35");
    const scoped_environment time("printf_ex_switch_time", "100.9");
    const scoped_environment counts("printf_ex_switch_counts", "0x100");
    const scoped_environment size("printf_ex_switch_size", "1abc");
    const log_settings settings = read_log_settings();
    EXPECT_EQ(settings.default_level, 3);
    EXPECT_EQ(settings.switch_time, 100);
    EXPECT_EQ(settings.switch_counts, 256);
    EXPECT_EQ(settings.switch_size, 256 << 20);
    EXPECT_THAT(settings.complaints, ElementsAre("convert dec string to number meet invalid number string[abc]."));

    const scoped_environment three("printf_ex_level_3", " ;lib.jlib.jcore, json");
    const scoped_environment five("printf_ex_level_5", "LIB.JLIB.JCORE.JSON");
    EXPECT_EQ(listed_log_level("lib.jlib.jcore.json"), 5);
    EXPECT_EQ(listed_log_level("lib.jlib.jcore.url"), 3);
    EXPECT_EQ(listed_log_level("lib.json"), std::nullopt);
}

TEST(log, files_switch_by_count_and_size) {
    const test::temp_dir scratch;
    log_writer writer({.prefix = scratch / "a/b/", .switch_counts = 3, .switch_size = 6});
    for (const char* message : {"1", "2", "3", "long\r\n", "5"}) writer.write(message, 1'800'000'000);
    EXPECT_THAT(logs_in(scratch / "a/b"), ElementsAre("123", "long\r\n", "5"));
}

TEST(log, only_the_newest_files_are_kept) {
    const test::temp_dir scratch;
    test::write_file(scratch / "engine-20260101000000-0.txt", "older process");
    test::write_file(scratch / "engine-notes.txt", "not a log");
    test::write_file(scratch / "other-20260101000000-0.txt", "another prefix");
    log_writer writer({.prefix = scratch / "engine", .switch_counts = 1, .keep_files = 3});
    for (const char* message : {"a", "b", "c", "d", "e"}) writer.write(message, 1'800'000'000);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(os::to_path(scratch.path()))) {
        names.push_back(os::from_path(entry.path().filename()));
    }
    std::ranges::sort(names);
    const std::string stamp = os::from_path(std::filesystem::path(names[0]).stem()).substr(7, 14);
    EXPECT_THAT(names, ElementsAre("engine-" + stamp + "-2.txt", "engine-" + stamp + "-3.txt",
                                   "engine-" + stamp + "-4.txt", "engine-notes.txt", "other-20260101000000-0.txt"));
}

TEST(log, a_repeated_failure_is_said_once_a_second_for_each_subject_with_its_count) {
    // Far ahead of the clock, so that the writer of held counts finds none of these due.
    static constinit log_repeat site;
    const uint64_t start = os::monotonic_us() + 3'600'000'000;
    EXPECT_TRUE(site.admit(start, "peer a").admitted);
    for (uint64_t at = start; at < start + 999'000; at += 1000) EXPECT_FALSE(site.admit(at, "peer a").admitted);
    // Another subject's first line is said while the first one repeats, and is limited by itself.
    EXPECT_TRUE(site.admit(start + 999'500, "peer b").admitted);
    EXPECT_FALSE(site.admit(start + 999'600, "peer b").admitted);

    const log_repeat::occurrence again = site.admit(start + 1'500'000, "peer a");
    EXPECT_TRUE(again.admitted);
    EXPECT_EQ(again.recurred, 999u);
    // The count spans what it counted: up to the last one held back, not to the line that says it.
    EXPECT_EQ(again.elapsed_us, 998'000u);
    EXPECT_EQ(recurrence_text(again.recurred, again.elapsed_us), " (recurred 999 times in 1.0 s)");
    EXPECT_EQ(recurrence_text(0, again.elapsed_us), "");
}

TEST(log, a_stranger_with_ever_new_addresses_gets_a_few_lines_and_then_one_a_second) {
    static constinit log_repeat site;
    const uint64_t start = os::monotonic_us() + 3'600'000'000;
    int admitted = 0;
    for (int peer = 0; peer < 100; ++peer) admitted += site.admit(start, "10.0.0." + std::to_string(peer)).admitted;
    EXPECT_EQ(admitted, log_repeat::new_subjects_burst);
    EXPECT_FALSE(site.admit(start + 500'000, "10.0.1.1").admitted);
    EXPECT_TRUE(site.admit(start + 1'000'000, "10.0.1.2").admitted);
    // Those it said are still told apart from the rest.
    EXPECT_TRUE(site.admit(start + 1'000'000, "10.0.0.0").admitted);
}

/// Logs a burst of one failure at one site, as a flood of datagrams from one peer would.
void burst(int times, const char* subject) {
    for (int i = 0; i < times; ++i) JME_WARN_FOR(subject, "bad datagram from peer[%s] %d", subject, i);
}

TEST(log, the_count_of_a_burst_is_written_when_it_stops_with_its_own_span) {
    // Where the cases share a process, the counts that earlier ones held are written before the capture.
    printf_ex_forget_repeats();
    testing::internal::CaptureStdout();
    burst(200, "10.1.1.1");
    ASSERT_EQ(printf_ex_held_sites(), 1u);
    // The writer of held counts wakes a second after the last of them.
    const uint64_t deadline = os::monotonic_us() + 10'000'000;
    while (printf_ex_held_sites() != 0 && os::monotonic_us() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(said, '\n'), 2) << said;
    // The capture reads back in text mode on Windows, where the line ends lose their "\r".
    const std::regex expected(
        "\\[[^\\]]*\\] warn: bad datagram from peer\\[10\\.1\\.1\\.1\\] 0 log_test\\.cpp:[0-9]+\r?\n"
        "\\[[^\\]]*\\] warn: bad datagram from peer\\[10\\.1\\.1\\.1\\] 0 log_test\\.cpp:[0-9]+ "
        "\\(recurred 199 times in 0\\.[0-9] s\\)\r?\n");
    EXPECT_TRUE(std::regex_match(said, expected)) << said;
}

TEST(log, what_a_stranger_sends_is_shown_escaped_and_short) {
    testing::internal::CaptureStdout();
    const std::string url = "rtsp://host/" + std::string(8000, 'a') + "\r\nforged: line\x1b[31m";
    JME_ERR_ALWAYS("refused url[%s]", log_bytes(url).c_str());
    JME_ERR_ALWAYS("a message far too long: %s", std::string(5000, 'x').c_str());
    const std::string said = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(said.substr(start, end - start));
        if (lines.back().ends_with('\r')) lines.back().pop_back();
    }
    ASSERT_EQ(lines.size(), 2u) << said;
    for (const std::string& line : lines) EXPECT_LT(line.size(), 1000u) << line;
    EXPECT_THAT(lines[0], testing::HasSubstr("aaa... (" + std::to_string(url.size()) + " bytes)] log_test.cpp:"));
    EXPECT_EQ(log_bytes("a\r\nb\x1b", 20), "a\\x0d\\x0ab\\x1b");
    EXPECT_THAT(lines[1], testing::HasSubstr("xxx... (5024 bytes) log_test.cpp:"));
}

TEST(log, every_error_and_warning_site_is_limited_unless_it_says_always) {
    // A site formats nothing while it holds back, and several threads share its one line.
    std::atomic<int> evaluated = 0;
    testing::internal::CaptureStdout();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) JME_ERR("repeated failure %d", ++evaluated);
            });
        }
    }
    for (int i = 0; i < 100; ++i) JME_WARN("repeated warning %d", ++evaluated);
    for (int i = 0; i < 3; ++i) JME_ERR_ALWAYS("listed %d", ++evaluated);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(evaluated, 5);
    EXPECT_EQ(std::ranges::count(said, '\n'), 5) << said;
    EXPECT_THAT(said, testing::HasSubstr("err: repeated failure 1 log_test.cpp:")) << said;
    EXPECT_THAT(said, testing::HasSubstr("warn: repeated warning 2 log_test.cpp:"));
}

TEST(log, a_timed_switch_always_lies_ahead) {
    const int64_t noon = os::local_seconds({.tm_hour = 12, .tm_mday = 15, .tm_year = 127, .tm_isdst = -1});
    // Each starts past a full minute and hour, where a switch that keeps a part it should clear would go elsewhere.
    const std::tuple<int32_t, int64_t, int64_t> period_start_switch[] = {
        {45, noon + 50, noon + 90},       {1800, noon + 1550, noon + 1500 + 1800}, {3600, noon + 1550, noon + 3600},
        {7200, noon + 1550, noon + 7200}, {86400, noon + 1550, noon + 43200},      {20, noon + 7, noon + 27}};
    for (const auto& [period, start, next] : period_start_switch) {
        const test::temp_dir scratch;
        log_writer writer({.prefix = scratch / "engine", .switch_time = period});
        for (const int64_t now : {start, next - 1, next}) writer.write("x", now);
        EXPECT_THAT(logs_in(scratch.path()), ElementsAre("xx", "x")) << period;
    }
}

TEST(log, a_suppressed_message_evaluates_nothing_and_a_written_one_keeps_the_last_error) {
    int evaluated = 0;
    JME_TRACE("%s", "registers this file");
    ASSERT_EQ(printf_ex_level_set("x;TESTS.found", 1), 1);
    os::set_last_error(13);
    JME_WARN("%d", ++evaluated);
    JME_ERR("%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(os::last_error(), 13);
}

TEST(log, time_stamps_are_utc_with_the_standard_offset) {
    const std::pair<const char*, std::string> zones[] = {
        {"EST5EDT", "-05:00"}, {"IST-5:30", "+05:30"}, {"UTC0", "-00:00"}};
    for (const auto& [zone, suffix] : zones) {
        const scoped_environment variable("TZ", zone);
        printf_ex_time_text(1);  // or the text of an earlier call in this millisecond would be given again
        EXPECT_THAT(printf_ex_time_text(), testing::EndsWith(suffix));
        EXPECT_EQ(printf_ex_time_text(1'800'000'000), "2027-01-15 08:00:00.000" + suffix);
        EXPECT_EQ(printf_ex_time_text(-1), "0000-00-00 00:00:00.000" + suffix);
    }
}

}  // namespace
}  // namespace jme

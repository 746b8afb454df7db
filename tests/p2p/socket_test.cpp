// Real sockets, real threads and real NATs.
#include <atomic>
#include <cstdlib>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

#include "jcore/net/net_ex.h"
#include "jcore/time/tick.h"
#include "support/peer.h"
#include "transport_fixture.h"

namespace jme::test {
namespace {

/// An idle node here waits far longer than any test, so that a wake that it misses fails the test.
constexpr auto idle_wait_ms = static_cast<uint32_t>(patience.count());

class real_sockets : public testing::TestWithParam<transport> {
protected:
    node_ptr create_echo_server() const {
        const auto echo = [](const link_ptr& link, byte_span message) { link_send(*link, message); };
        return GetParam().create(
            {.p2pid = "server",
             .proxy_local = true,
             .local_ip = loopback_ip,
             .proxy_port = {port},
             .idle_wait_time = idle_wait_ms,
             .own_thread = true,
             .on_link_request = [echo](const link_ptr& link, byte_span) { link_accept(*link, {.on_data = echo}); }});
    }

    link_ptr dial(const node_ptr& node, const link_settings& settings) const {
        return link_create({.cb = node,
                            .remote_addr = "localhost",
                            .remote_port = port,
                            .flag_confusion = true,
                            .settings = settings});
    }

    const uint16_t port = free_port();
};
INSTANTIATE_ON_BOTH_TRANSPORTS(real_sockets);

TEST_P(real_sockets, carry_links_that_many_threads_open_use_and_end) {
    const node_ptr server = create_echo_server();
    const node_ptr client = GetParam().create({.p2pid = "client", .idle_wait_time = idle_wait_ms, .own_thread = true});
    const link_ptr keeper = dial(client, {});
    const byte_vector message = random_bytes(30'000);

    const auto use_links = [&] {
        for (int round = 0; round < 5; ++round) {
            // Ended with echoes still on their way, which the callback must survive.
            const auto echoes = std::make_shared<std::atomic<int>>();
            const auto on_data = [echoes, message](const link_ptr&, byte_span echo) {
                if (std::ranges::equal(echo, message)) ++*echoes;
            };
            const link_ptr link = dial(client, {.min_kbps = 64, .max_kbps = 9000, .on_data = on_data});
            for (int i = 0; i < 10; ++i) link_send(*link, message);
            EXPECT_TRUE(wait_until([&] { return *echoes >= 5; }));
            EXPECT_EQ(link_destroy(*link), 0);
        }
    };
    const std::jthread users[] = {std::jthread(use_links), std::jthread(use_links), std::jthread(use_links)};
}

TEST_P(real_sockets, never_leave_a_sender_paused) {
    const node_ptr server = create_echo_server();
    std::atomic<bool> paused = false;
    std::atomic<bool> relieved = false;
    const node_ptr client = GetParam().create({.p2pid = "client", .idle_wait_time = idle_wait_ms, .own_thread = true});
    // The overload notice dawdles until the backlog is gone, so that the relief arises on the node's thread meanwhile.
    const auto on_notify = [&](const link_ptr& link, const link_notify& notice) {
        if (notice.type == link_notify_overload) {
            EXPECT_TRUE(wait_until([&] { return link_get_counters(*link).queued_bytes == 0; }));
            paused = true;
        } else if (notice.type == link_notify_overload_remove) {
            paused = false;
            relieved = true;
        }
    };
    const link_ptr link = dial(client, {.overload_size = {9000, 10, 1}, .on_notify = on_notify});
    ASSERT_TRUE(wait_until([&] { return link_is_connected(*link); }));
    link_send(*link, byte_vector(100));
    EXPECT_TRUE(wait_until([&] { return relieved.load(); }));
    EXPECT_FALSE(paused);
}

TEST_P(real_sockets, are_closed_with_their_node) {
    node_ptr server = create_echo_server();
    ASSERT_TRUE(server);
    EXPECT_FALSE(create_echo_server()) << "the port is taken";

    // The client ends itself from its own thread; the server ends with its last handle.
    const node_ptr client = GetParam().create({.p2pid = "client", .idle_wait_time = idle_wait_ms, .own_thread = true});
    dial(client, {.on_notify = [client](const link_ptr&, const link_notify&) { node_destroy(*client); }});
    EXPECT_TRUE(wait_until([&] { return client.use_count() == 1; }));
    EXPECT_FALSE(node_is_active(*client));
    server.reset();
    EXPECT_TRUE(create_echo_server());
}

TEST_P(real_sockets, keep_the_time_of_a_call_that_comes_while_their_node_waits_idle) {
    os::socket silent = netx_open(os::socket_type::udp, {loopback_ip, port});
    const node_ptr client = GetParam().create({.p2pid = "client", .idle_wait_time = idle_wait_ms, .own_thread = true});
    // Long enough for the node to be well into its wait, and for the tick that it read before to be old.
    std::this_thread::sleep_for(1s);
    const link_ptr link = dial(client, {});

    // The connect is sent again when its timer runs out, two seconds later, which the node's wait must not outlast.
    std::vector<uint64_t> arrivals;
    byte_vector datagram(2048);
    endpoint from;
    EXPECT_TRUE(wait_until([&] {
        while (silent.receive_from(datagram, from).ok()) arrivals.push_back(tick_ms());
        return arrivals.size() >= 2 && arrivals.back() - arrivals.front() >= 500;
    }));
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_GE(arrivals.back() - arrivals.front(), 1500u) << "the timer was started on the tick before the wait";
}

/// Runs a command in network and mount namespaces of its own, where it may change the network as it likes.
const std::string isolated = "unshare --map-root-user --net --mount ";

/// Fails where namespaces are needed but cannot be had: the build machine can make them, so there no test that needs
/// them may quietly fall away.
void require_namespaces() {
    peer probe(isolated + "mount -t tmpfs tmpfs /run");
    if (probe.wait() == 0) return;
    if (std::getenv("CI")) FAIL() << "network namespaces are needed here: " << probe.output();
    GTEST_SKIP() << "this user may not make network namespaces: " << probe.output();
}

TEST_P(real_sockets, ask_a_host_whose_only_address_is_loopback_for_its_route_once) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    // Datagrams to the peers go out without an address of their own, and nowhere. The tracer lists every socket that
    // is connected to learn a route; the node dials twenty peers. A leak check cannot run under a tracer.
    const std::string script =
        "ip link set lo up && ip route add 198.51.100.0/24 dev lo && "
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=connect -o /run/trace " +
        shell_quoted(program_path("loopback_host_node")) + ' ' + GetParam().name +
        " >/dev/null 2>&1 && echo dialled && grep -c 'connect(.*AF_INET' /run/trace";
    const std::string output = run(isolated + "sh -c " + shell_quoted("mount -t tmpfs tmpfs /run && " + script));
    ASSERT_THAT(output, testing::StartsWith("dialled\n")) << output;
    // One for the host's own address, one for the route to the peers.
    EXPECT_EQ(output, "dialled\n2\n");
}

TEST_P(real_sockets, join_two_nodes_behind_two_nats) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;

    const std::string output = run(isolated + shell_quoted(source_path("tests/p2p/two_nats.sh")) + ' ' +
                                   shell_quoted(program_path("two_nats_node")) + ' ' + GetParam().name);
    EXPECT_THAT(output, testing::HasSubstr("callee echoed 1000000 bytes")) << output;
}

/// What a receiver saw in one second after a path narrowed.
struct media_second {
    int dropped = -1;  ///< datagrams, at the narrow hop
    int pictures = -1;
    int latency_ms = -1;  ///< of the last picture
    int worst_ms = -1;    ///< of all
    int share_kbps = -1;  ///< the sender's video link's
};

/// Reads the output of narrowing_path.sh: the seconds after the fall, oldest first.
std::vector<media_second> seconds_after_the_fall(const std::string& output, size_t seconds) {
    std::vector<media_second> after(seconds);
    std::vector<std::array<int, 3>> received;
    std::vector<int> shares;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second, third;
        int number = 0, value = 0;
        if (!(words >> first >> number >> second >> value)) continue;
        if (first == "after" && second == "dropped" && number >= 1 && size_t(number) <= seconds) {
            after[number - 1].dropped = value;
        } else if (first == "second" && second == "pictures" && words >> third && third == "latency_ms") {
            int latency = 0, worst = -1;
            std::string fourth;
            if (!(words >> latency)) continue;
            if (!(words >> fourth >> worst) || fourth != "worst_ms") worst = -1;
            received.push_back({value, latency, worst});
        } else if (first == "second" && second == "share_kbps") {
            shares.push_back(value);
        }
    }
    // The last lines of each end are the seconds at the lower rate.
    const auto last_seconds = [&](const auto& of_one_end, const auto& take) {
        const size_t count = std::min(of_one_end.size(), seconds);
        for (size_t i = 0; i < count; ++i) take(after[seconds - count + i], of_one_end[of_one_end.size() - count + i]);
    };
    last_seconds(received, [](media_second& into, const std::array<int, 3>& line) {
        into.pictures = line[0];
        into.latency_ms = line[1];
        into.worst_ms = line[2];
    });
    last_seconds(shares, [](media_second& into, int share) { into.share_kbps = share; });
    return after;
}

/// Starts narrowing_path.sh.
std::unique_ptr<peer> narrow_path(std::string_view transport, int high, size_t high_seconds, int low,
                                  size_t low_seconds, std::string_view beside = {}) {
    return std::make_unique<peer>(isolated + shell_quoted(source_path("tests/p2p/narrowing_path.sh")) + ' ' +
                                  shell_quoted(program_path("narrowing_path_node")) + ' ' + std::string(transport) +
                                  ' ' + std::to_string(high) + ' ' + std::to_string(high_seconds) + ' ' +
                                  std::to_string(low) + ' ' + std::to_string(low_seconds) + ' ' + std::string(beside));
}

std::unique_ptr<peer> narrow_jutp_path(int high, size_t high_seconds, int low, size_t low_seconds,
                                       std::string_view joined = {}) {
    return narrow_path("jutp", high, high_seconds, low, low_seconds, joined);
}

TEST(narrowing_path, leaves_jutp_media_smooth_within_10_seconds_of_the_fall) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    // Long enough at the higher rate for the estimate to have learned it; both falls at once.
    constexpr size_t high_seconds = 30;
    constexpr size_t low_seconds = 20;
    const std::pair<int, int> falls[] = {{1200, 300}, {1000, 400}};
    std::vector<std::unique_ptr<peer>> runs;
    for (const auto& [high, low] : falls) runs.push_back(narrow_jutp_path(high, high_seconds, low, low_seconds));
    for (size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE(std::to_string(falls[run].first) + " to " + std::to_string(falls[run].second) + " kbit/s");
        ASSERT_EQ(runs[run]->wait(std::chrono::seconds(high_seconds + low_seconds) + patience), 0)
            << runs[run]->output();
        const std::vector<media_second> after = seconds_after_the_fall(runs[run]->output(), low_seconds);
        // The queue that stands after the fall cuts the pace at once: from the third second on next to nothing is
        // lost. From the eleventh on, 25 pictures a second give or take a few, and on time.
        int dropped = 0;
        for (size_t second = 2; second < low_seconds; ++second) {
            const media_second& seen = after[second];
            EXPECT_GE(seen.dropped, 0) << second + 1;
            dropped += seen.dropped;
            if (second < 10) continue;
            EXPECT_THAT(seen.pictures, testing::AllOf(testing::Ge(18), testing::Le(32))) << second + 1;
            EXPECT_THAT(seen.latency_ms, testing::AllOf(testing::Ge(0), testing::Lt(1000))) << second + 1;
        }
        EXPECT_LE(dropped, 10);
        if (HasFailure()) std::cout << runs[run]->output();
    }
}

/// The mean of the video shares that one sender of narrowing_path.sh printed in its last `seconds` seconds.
double mean_share_kbps(const std::string& output, std::string_view sender, size_t seconds) {
    std::vector<int> shares;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name = "sender", word;
        if (words.peek() == 'j') words >> name;
        int number = 0, share = 0;
        if (name == sender && words >> word >> number && word == "second" && words >> word >> share &&
            word == "share_kbps") {
            shares.push_back(share);
        }
    }
    if (shares.size() < seconds) return 0;
    return std::accumulate(shares.end() - static_cast<ptrdiff_t>(seconds), shares.end(), 0.0) / double(seconds);
}

TEST(narrowing_path, is_shared_by_two_jutp_streams_whichever_came_first) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    // A second stream joins as the path narrows under the first, or while the first already fills it. The shares swing
    // over seven or eight seconds as the queue fills and both are cut: the last half minute sees several swings.
    constexpr size_t high_seconds = 20;
    constexpr size_t low_seconds = 90;
    constexpr size_t judged_seconds = 30;
    const std::pair<int, int> falls[] = {{1000, 400}, {1200, 300}, {400, 400}};
    std::vector<std::unique_ptr<peer>> runs;
    for (const auto& [high, low] : falls) {
        runs.push_back(narrow_jutp_path(high, high_seconds, low, low_seconds, "joined"));
    }
    for (size_t run = 0; run < runs.size(); ++run) {
        const int low = falls[run].second;
        SCOPED_TRACE(std::to_string(falls[run].first) + " to " + std::to_string(low) + " kbit/s");
        ASSERT_EQ(runs[run]->wait(std::chrono::seconds(high_seconds + low_seconds) + patience), 0)
            << runs[run]->output();
        const double first = mean_share_kbps(runs[run]->output(), "sender", judged_seconds);
        const double joiner = mean_share_kbps(runs[run]->output(), "joiner", judged_seconds);
        ASSERT_GT(first, 0);
        ASSERT_GT(joiner, 0);
        // Within 1.5:1, and neither given up for the other's sake.
        EXPECT_LE(std::max(first, joiner) / std::min(first, joiner), 1.5) << first << " and " << joiner << " kbit/s";
        EXPECT_GE(first + joiner, 0.5 * low) << first << " and " << joiner << " kbit/s";
        if (HasFailure()) std::cout << runs[run]->output();
    }
}

TEST(narrowing_path, leaves_rtdp_using_most_of_what_remains_without_filling_the_queue) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    constexpr size_t high_seconds = 30;
    constexpr size_t low_seconds = 60;
    constexpr int high = 1200, low = 400;
    peer run(isolated + shell_quoted(source_path("tests/p2p/narrowing_path.sh")) + ' ' +
             shell_quoted(program_path("narrowing_path_node")) + " jp2pex " + std::to_string(high) + ' ' +
             std::to_string(high_seconds) + ' ' + std::to_string(low) + ' ' + std::to_string(low_seconds));
    ASSERT_EQ(run.wait(std::chrono::seconds(high_seconds + low_seconds) + patience), 0) << run.output();
    const std::vector<media_second> after = seconds_after_the_fall(run.output(), low_seconds);
    // Once what waited for the narrower path has drained: most of what remains is used, and pictures come on time.
    int share_sum = 0;
    for (size_t second = 20; second < low_seconds; ++second) {
        const media_second& seen = after[second];
        EXPECT_GE(seen.share_kbps, 0);
        share_sum += seen.share_kbps;
        EXPECT_THAT(seen.latency_ms, testing::AllOf(testing::Ge(0), testing::Lt(1000))) << second + 1;
    }
    EXPECT_GE(share_sum / static_cast<int>(low_seconds - 20), low * 7 / 10);
    if (HasFailure()) std::cout << run.output();
}

/// What the ends of off_path.sh sent in a phase, and the stranger in an attack: UDP datagrams and their IP bytes.
struct off_path_count {
    double ms = 0;
    double datagrams = 0, bytes = 0;
    double stranger_datagrams = 0, stranger_bytes = 0;
};

/// What off_path.sh saw: the receiver's pictures in each second of the calm and of each attack, but for the first
/// second of each, which the one before shares.
struct off_path_run {
    std::map<std::string, std::vector<int>> pictures;
    std::map<std::string, off_path_count> counted;
    int strange = 0;
    std::vector<std::string> releases;  ///< of either end, before the sender stopped
    std::string closed;
};

off_path_run read_off_path(const std::string& output) {
    off_path_run run;
    std::string phase, last_line;
    bool first_of_phase = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, name, kind;
        int second = 0, pictures = 0, latency = 0, strange = 0;
        words >> word;
        double ms = 0, datagrams = 0, bytes = 0, more_datagrams = 0, more_bytes = 0;
        if (word == "counted" && words >> ms >> name >> datagrams >> bytes >> kind >> more_datagrams >> more_bytes) {
            off_path_count& count = run.counted[phase];
            count.ms = ms;
            count.datagrams = datagrams + more_datagrams;
            count.bytes = bytes + more_bytes;
        } else if (word == "sent" && words >> datagrams >> kind >> bytes) {
            run.counted[phase].stranger_datagrams = datagrams;
            run.counted[phase].stranger_bytes = bytes;
        } else if (word == "calm" || (word == "attack" && words >> name)) {
            phase = word == "calm" ? "calm" : name;
            first_of_phase = true;
        } else if (word == "second" && words >> second >> kind >> pictures >> word >> latency && kind == "pictures") {
            // Then named figures, the forged pictures among them.
            for (std::string figure; words >> figure >> strange;) run.strange += figure == "strange" ? strange : 0;
            if (!phase.empty() && phase != "none" && !std::exchange(first_of_phase, false)) {
                run.pictures[phase].push_back(pictures);
            }
        } else if ((word == "released" && phase != "none") ||
                   (word == "sender" && words >> name && name == "released")) {
            run.releases.push_back(line);
        } else if (word == "closed" && words >> word >> name) {
            run.closed = name;
        }
    }
    return run;
}

TEST(off_path, no_stranger_ends_stalls_or_steers_a_stream_on_either_transport) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::unique_ptr<peer>> runs;
    for (const char* kind : {"jutp", "jp2pex"}) {
        runs.push_back(std::make_unique<peer>(isolated + shell_quoted(source_path("tests/p2p/off_path.sh")) + ' ' +
                                              shell_quoted(program_path("narrowing_path_node")) + ' ' + kind));
    }
    for (size_t index = 0; index < runs.size(); ++index) {
        peer& run = *runs[index];
        SCOPED_TRACE(index == 0 ? "jutp" : "jp2pex");
        ASSERT_EQ(run.wait(std::chrono::seconds(60) + patience), 0) << run.output();
        off_path_run seen = read_off_path(run.output());
        ASSERT_GE(seen.pictures.count("calm"), 1U) << run.output();
        const std::vector<int>& calm = seen.pictures.at("calm");
        const double usual = std::accumulate(calm.begin(), calm.end(), 0.0) / double(calm.size());
        EXPECT_GE(usual, 20) << run.output();
        for (const char* attack : {"releases", "releases_from_every_port", "fragments", "acks"}) {
            SCOPED_TRACE(attack);
            const std::vector<int>& seconds = seen.pictures[attack];
            ASSERT_GE(seconds.size(), 8U);
            const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / double(seconds.size());
            EXPECT_GE(mean, 0.9 * usual);
            EXPECT_GE(*std::ranges::min_element(seconds), 0.3 * usual) << "a stall";
            // Beyond what both ends send in as long a calm, what the stranger's datagrams made them send; in IP bytes,
            // as the stranger counts what it sent.
            const off_path_count& quiet = seen.counted["calm"];
            const off_path_count& count = seen.counted[attack];
            ASSERT_GT(quiet.ms, 0);
            ASSERT_GT(count.stranger_bytes, 0);
            const double scale = count.ms / quiet.ms;
            const double extra_bytes = count.bytes - quiet.bytes * scale;
            EXPECT_LT(extra_bytes, 1.5 * count.stranger_bytes)
                << "bytes more; " << count.datagrams - quiet.datagrams * scale << " datagrams more, for the stranger's "
                << count.stranger_datagrams;
        }
        EXPECT_EQ(seen.strange, 0) << "forged pictures reached the receiver";
        EXPECT_THAT(seen.releases, IsEmpty()) << "a link ended under attack";
        ASSERT_NE(seen.closed, "never");
        EXPECT_LE(std::stoi(seen.closed), 2000) << "ms for the receiver to hear that the sender stopped";
        if (HasFailure()) std::cout << run.output();
    }
}

TEST(shared_path, keeps_a_call_on_time_beside_a_download_and_uses_most_of_the_path_alone) {
    require_namespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    // A call that has had the path to itself for 20 s, when a TCP download starts through the same queue, as a browser
    // fetching a file; and the same call alone. Each judged over its last half minute.
    constexpr size_t before_seconds = 20;
    constexpr size_t after_seconds = 40;
    constexpr size_t judged_seconds = 30;
    struct shape {
        const char* transport;
        int kbps;
        bool bulk;
    };
    const shape shapes[] = {{"jutp", 400, true},    {"jutp", 1000, true},   {"jp2pex", 400, true},
                            {"jp2pex", 1000, true}, {"jutp", 400, false},   {"jutp", 1000, false},
                            {"jp2pex", 400, false}, {"jp2pex", 1000, false}};
    std::vector<std::unique_ptr<peer>> runs;
    for (const shape& s : shapes) {
        runs.push_back(narrow_path(s.transport, s.kbps, before_seconds, s.kbps, after_seconds, s.bulk ? "bulk" : ""));
    }
    for (size_t run = 0; run < runs.size(); ++run) {
        const shape& s = shapes[run];
        SCOPED_TRACE(std::string(s.transport) + " on " + std::to_string(s.kbps) + " kbit/s" +
                     (s.bulk ? " beside a download" : " alone"));
        ASSERT_EQ(runs[run]->wait(std::chrono::seconds(before_seconds + after_seconds) + patience), 0)
            << runs[run]->output();
        const std::vector<media_second> after = seconds_after_the_fall(runs[run]->output(), after_seconds);
        std::vector<int> latencies;
        int worst = 0, pictures = 0, shares = 0;
        for (size_t second = after_seconds - judged_seconds; second < after_seconds; ++second) {
            const media_second& seen = after[second];
            EXPECT_GE(seen.worst_ms, 0) << second + 1;
            latencies.push_back(seen.latency_ms);
            worst = std::max(worst, seen.worst_ms);
            pictures += seen.pictures;
            shares += seen.share_kbps;
        }
        std::ranges::sort(latencies);
        const int median = latencies[latencies.size() / 2];
        EXPECT_LE(median, 400);
        // A download that fills the queue again now and then loses a burst of ours in it, and what is resent waits in
        // the same queue: a picture may stall for a second or three, but the stream catches up again at once.
        EXPECT_LE(worst, 4000);
        EXPECT_GE(pictures, 20 * static_cast<int>(judged_seconds));
        if (!s.bulk) {
            EXPECT_GE(shares, s.kbps * 6 / 10 * static_cast<int>(judged_seconds));
        }
        if (HasFailure()) std::cout << runs[run]->output();
    }
}

}  // namespace
}  // namespace jme::test

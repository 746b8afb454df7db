// ffmpeg publishes 2 Mbit/s and many players watch: what the server's process costs, a whole engine beside nginx. Both
// are measured alike: the same clip, publisher and players, the processor time of the whole process, over the time that
// each player takes to get the same number of pictures.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "bench/support/measure.h"
#include "engine_kit/test_engine.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/system.h"
#include "rtmp_kit/library_peer.h"
#include "rtmp_kit/nginx.h"
#include "support/media_fixtures.h"

namespace jme::bench {
namespace {

constexpr size_t fps = 25;
constexpr size_t seconds_measured = 10;

/// Each figure is the median of these, so that a moment of load elsewhere on the machine moves neither server's.
constexpr size_t rounds = 5;

[[noreturn]] void serve(const std::string& port) {
    // Whatever ends the measuring process, killed or interrupted, ends its server too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) std::exit(1);
    const mec_handle engine = mec_create({.on_event = [](mec&, const mec_event&) {},
                                          .on_pack = [](mec&, const mec_pack&) {},
                                          .json = "{module: {rtmp: {net: {port: " + port + "}}}}"},
                                         "{vhosts: [{name: '/live', type: 'all'}]}");
    mec_chl_create(*engine, "{name: '/live/cam', keep: 1, dst: [" + std::string(test::coded_destination) + "]}");
    std::puts("serving");
    std::fflush(stdout);
    for (;;) pause();
}

/// Players that only count their pictures. They read while `wait_for` runs.
class audience {
public:
    explicit audience(std::string url) : url_(std::move(url)) {}

    /// Returns when all of them are watching.
    void grow_to(size_t count) {
        while (players_.size() < count) {
            const auto& pictures = players_.emplace_back(std::make_shared<size_t>());
            const rtmp_conn_ptr conn = rtmp_create_conn(*mod_, rtmp_conn_type::play, url_, pictures);
            wait_for([&] { return rtmp_conn_get_state(*conn) == rtmp_state::playing; });
        }
        watch(2);
    }

    void watch(size_t seconds) {
        for (const auto& pictures : players_) *pictures = 0;
        wait_for([&] {
            return std::ranges::all_of(players_, [&](const auto& pictures) { return *pictures >= seconds * fps; });
        });
    }

private:
    static int count(rtmp_conn& conn, const rtmp_recv_msg& msg) {
        *std::static_pointer_cast<size_t>(rtmp_conn_get_user(conn)) += msg.type == rtmp_msg_type::video;
        return 0;
    }

    void wait_for(const std::function<bool()>& condition) {
        const uint64_t deadline = tick_ms() + test::patience.count();
        while (!condition()) {
            if (tick_ms() > deadline) throw std::runtime_error("a player of " + url_ + " fell behind");
            rtmp_wait(*mod_, 10, 10);
        }
    }

    const std::string url_;
    std::vector<std::shared_ptr<size_t>> players_;
    const std::unique_ptr<rtmp_mod> mod_ =
        rtmp_create({.on_data = count, .on_req = [](rtmp_conn&, const rtmp_req_params&) { return 0; }});
};

struct cost {
    double cpu_seconds;
    double kib_per_player;
};

std::vector<cost> measure(test::peer& server, const std::string& url, const std::string& clip,
                          std::initializer_list<size_t> audience_sizes) {
    const test::peer publisher("exec ffmpeg -v error -nostdin -re -stream_loop -1 -i " + clip + " -c copy -f flv " +
                               url);
    audience players(url);
    players.grow_to(1);
    const auto resident_before = static_cast<double>(server.resident_bytes());

    std::vector<cost> costs;
    for (const size_t size : audience_sizes) {
        players.grow_to(size);
        std::vector<double> cpu_seconds;
        for (size_t round = 0; round < rounds; ++round) {
            const double cpu_before = server.cpu_seconds();
            players.watch(seconds_measured);
            cpu_seconds.push_back(server.cpu_seconds() - cpu_before);
        }
        std::ranges::nth_element(cpu_seconds, cpu_seconds.begin() + rounds / 2);
        const double growth = static_cast<double>(server.resident_bytes()) - resident_before;
        costs.push_back({cpu_seconds[rounds / 2], growth / 1024 / static_cast<double>(size)});
    }
    return costs;
}

/// The usual limit of 1,024 files is too tight for a thousand players. Children inherit the new one.
void allow_many_sockets() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

void compare() {
    allow_many_sockets();
    const test::temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    test::make_clip(clip, {.seconds = 4,
                           .width = 1280,
                           .height = 720,
                           .fps = fps,
                           .key_interval = fps,
                           .sample_rate = 44100,
                           .extra = "-b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -x264-params nal-hrd=cbr"});

    const uint16_t port = test::free_port();
    test::peer engine(format("exec %s %d", test::shell_quoted(os::executable_path()).c_str(), port));
    if (!engine.wait_for_output("serving")) throw std::runtime_error("the engine did not start: " + engine.output());
    const auto ours = measure(engine, test::local_rtmp_url(port), clip, {200, 1000});
    test::nginx_rtmp nginx;
    const auto theirs = measure(nginx.process(), nginx.url("live/cam"), clip, {200});

    report({"rtmp: CPU for 10 s of 2 Mbit/s to 200 players", "s", ours[0].cpu_seconds, "nginx", theirs[0].cpu_seconds,
            "<= 1.5"});
    report({"rtmp: resident memory for each player", "KiB", ours[0].kib_per_player, "nginx", theirs[0].kib_per_player,
            "ours <= 100 KiB"});
    report({"rtmp: CPU for each of 1,000 players", "ms", ours[1].cpu_seconds / 1000 * 1e3, "each of 200",
            ours[0].cpu_seconds / 200 * 1e3, "about 1"});
    report({"rtmp: resident memory for each of 1,000 players", "KiB", ours[1].kib_per_player, "each of 200",
            ours[0].kib_per_player, "about 1"});
}

}  // namespace
}  // namespace jme::bench

/// Given a port, it is the server under measurement.
int main(int argc, char** argv) {
    if (argc == 2) jme::bench::serve(argv[1]);
    jme::bench::compare();
}

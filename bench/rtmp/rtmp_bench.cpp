// ffmpeg publishes 2 Mbit/s and many players watch: what the server's process costs, a whole engine beside nginx. Both
// are measured alike: the same clip, with B pictures, the same publisher and the same players, which are sockets of the
// bench's own, and the processor time of the whole process, over the time that each player takes to get the same
// number of pictures.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "bench/rtmp/players.h"
#include "bench/support/measure.h"
#include "engine_kit/test_engine.h"
#include "jcore/text/string_ex.h"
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

struct cost {
    double cpu_seconds;
    double kib_per_player;
};

std::vector<cost> measure(test::peer& server, const std::string& url, const std::string& clip,
                          std::initializer_list<size_t> audience_sizes) {
    const test::peer publisher("exec ffmpeg -v error -nostdin -re -stream_loop -1 -i " + clip + " -c copy -f flv " +
                               url);
    players viewers(url, fps);
    viewers.grow_to(1);
    const auto resident_before = static_cast<double>(server.resident_bytes());

    std::vector<cost> costs;
    for (const size_t size : audience_sizes) {
        viewers.grow_to(size);
        std::vector<double> cpu_seconds;
        for (size_t round = 0; round < rounds; ++round) {
            const double cpu_before = server.cpu_seconds();
            viewers.watch(seconds_measured);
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

/// Four seconds of 720p at 2 Mbit/s with a key picture each second, which the publisher sends again and again.
void make_stream_clip(const std::string& clip, int b_pictures, const char* rate) {
    test::make_clip(clip, {.seconds = 4,
                           .width = 1280,
                           .height = 720,
                           .fps = fps,
                           .key_interval = fps,
                           .b_pictures = b_pictures,
                           .sample_rate = 44100,
                           .extra = rate});
}

void compare() {
    allow_many_sockets();
    const test::temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    // Three B pictures, as x264 makes them unless told otherwise.
    make_stream_clip(clip, 3, "-b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -x264-params nal-hrd=cbr");

    const uint16_t port = test::free_port();
    test::peer engine(format("exec %s %d", test::shell_quoted(os::executable_path()).c_str(), port));
    if (!engine.wait_for_output("serving")) throw std::runtime_error("the engine did not start: " + engine.output());
    const auto ours = measure(engine, test::local_rtmp_url(port), clip, {200, 1000});
    test::nginx_rtmp nginx;
    const auto theirs = measure(nginx.process(), nginx.url("live/cam"), clip, {200, 1000});

    for (size_t i = 0; i < 2; ++i) {
        const char* const players = i == 0 ? "200" : "1,000";
        report({format("rtmp: CPU for 10 s of 2 Mbit/s to %s players", players), "s", ours[i].cpu_seconds, "nginx",
                theirs[i].cpu_seconds, "<= 1"});
        report({format("rtmp: resident memory for each of %s players", players), "KiB", ours[i].kib_per_player, "nginx",
                theirs[i].kib_per_player, "<= 1"});
    }
}

/// What taking in one big stream costs with no player: ffmpeg publishes 1080p at 6 Mbit/s, and the processor time of
/// each server's process is read over the same seconds.
void compare_ingest() {
    const test::temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    test::make_clip(clip, {.seconds = 4,
                           .width = 1920,
                           .height = 1080,
                           .fps = fps,
                           .key_interval = 2 * fps,
                           .sample_rate = 44100,
                           .extra = "-preset ultrafast -b:v 6M -minrate 6M -maxrate 6M -bufsize 3M"});
    const auto measure_ingest = [&](test::peer& server, const std::string& url) {
        const test::peer publisher("exec ffmpeg -v error -nostdin -re -stream_loop -1 -i " + clip + " -c copy -f flv " +
                                   url);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<double> cpu_seconds;
        for (size_t round = 0; round < rounds; ++round) {
            const double before = server.cpu_seconds();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            cpu_seconds.push_back(server.cpu_seconds() - before);
        }
        return median(cpu_seconds) / 2;
    };
    const uint16_t port = test::free_port();
    test::peer engine(format("exec %s %d", test::shell_quoted(os::executable_path()).c_str(), port));
    if (!engine.wait_for_output("serving")) throw std::runtime_error("the engine did not start: " + engine.output());
    const double ours = measure_ingest(engine, test::local_rtmp_url(port));
    test::nginx_rtmp nginx;
    const double theirs = measure_ingest(nginx.process(), nginx.url("live/cam"));
    report({"rtmp: taking in 6 Mbit/s of 1080p with no player", "cores", ours, "nginx", theirs, "<= 1.5"});
}

/// What players that join a stream get in their first seconds: as many pictures as the clip has, where the server
/// loses none at their start.
void compare_starts() {
    allow_many_sockets();
    const test::temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    make_stream_clip(clip, 0, "-b:v 2M");
    const auto run = [&](const std::string& url, const char* name) {
        for (const int delay_ms : {0, 300, 3000}) {
            const test::peer publisher("exec ffmpeg -v error -nostdin -re -stream_loop -1 -i " + clip +
                                       " -c copy -f flv " + url);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            players viewers(url, fps);
            auto pictures = viewers.first_seconds(200, seconds_measured);
            std::ranges::sort(pictures);
            std::printf("%s, players %d ms after the publisher: pictures in %zu s: least %zu, median %zu, most %zu\n",
                        name, delay_ms, seconds_measured, pictures.front(), pictures[pictures.size() / 2],
                        pictures.back());
        }
    };
    const uint16_t port = test::free_port();
    test::peer engine(format("exec %s %d", test::shell_quoted(os::executable_path()).c_str(), port));
    if (!engine.wait_for_output("serving")) throw std::runtime_error("the engine did not start: " + engine.output());
    run(test::local_rtmp_url(port), "ours");
    test::nginx_rtmp nginx;
    run(nginx.url("live/cam"), "nginx");
}

}  // namespace
}  // namespace jme::bench

/// Given a port, it is the server under measurement.
int main(int argc, char** argv) {
    if (argc == 2 && argv[1] == std::string_view("--starts")) {
        jme::bench::compare_starts();
    } else if (argc == 2 && argv[1] == std::string_view("--ingest")) {
        jme::bench::compare_ingest();
    } else if (argc == 2) {
        jme::bench::serve(argv[1]);
    } else {
        jme::bench::compare();
    }
}

// Many viewers over TCP of one 2 Mbit/s stream: what each costs the server's process, ours beside GStreamer's RTSP
// server with one shared media. The viewers are sockets of the bench's own that read all that comes.
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "bench/support/measure.h"
#include "engine_kit/test_engine.h"
#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/system.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::bench {
namespace {

constexpr size_t audience = 60;
constexpr auto settling = std::chrono::seconds(4);
constexpr auto measured = std::chrono::seconds(5);

[[noreturn]] void serve(const std::string& port, const std::string& clip) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) std::exit(1);
    const mec_handle engine = mec_create({.on_event = [](mec&, const mec_event&) {},
                                          .on_pack = [](mec&, const mec_pack&) {},
                                          .json = "{module: {rtsp: {net: {port: " + port + ", max_counts: 200}}}}"},
                                         "{vhosts: [{name: '/live', type: 'all'}]}");
    mec_chl_create(*engine, "{name: '/live/cam', keep: 1, src: [{url: 'file://" + clip + "'}]}");
    std::puts("serving");
    std::fflush(stdout);
    for (;;) pause();
}

/// Asks and waits for the whole reply, body included.
std::string ask(os::socket& connection, const std::string& request) {
    // The socket does not block, and may still be connecting.
    while (connection.send(bytes_of(request)).status == os::io_status::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string reply;
    for (;;) {
        const size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::smatch length;
            const std::string head = reply.substr(0, end);
            const size_t body =
                std::regex_search(head, length, std::regex("Content-Length: *([0-9]+)", std::regex::icase))
                    ? std::stoul(length[1])
                    : 0;
            if (reply.size() >= end + 4 + body) return reply;
        }
        std::array<uint8_t, 4096> buffer;
        const os::io_result got = connection.receive(buffer);
        if (got.status == os::io_status::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!got.ok()) throw std::runtime_error("the server closed: " + reply);
        reply.append(reinterpret_cast<const char*>(buffer.data()), got.size);
    }
}

/// Plays both tracks in its connection, and leaves the reading to `viewers`.
os::socket play(uint16_t port) {
    os::socket connection = netx_connect_by_addr({loopback_ip, port});
    const std::string url = format("rtsp://127.0.0.1:%u/live/cam", port);
    const std::string sdp =
        ask(connection, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    std::smatch base;
    const std::string content_base =
        std::regex_search(sdp, base, std::regex("Content-Base: *(\\S+)", std::regex::icase)) ? std::string(base[1])
                                                                                             : url + "/";
    std::string session;
    int channel = 0;
    const std::string media = sdp.substr(sdp.find("\nm="));
    const std::regex controls("a=control:(\\S+)");
    for (std::sregex_iterator control(media.begin(), media.end(), controls), end; control != end;
         ++control, channel += 2) {
        const std::string name = (*control)[1];
        const std::string track =
            name.starts_with("rtsp:") ? name : content_base + (content_base.ends_with("/") ? "" : "/") + name;
        const std::string reply =
            ask(connection, format("SETUP %s RTSP/1.0\r\nCSeq: %d\r\nTransport: RTP/AVP/TCP;unicast;"
                                   "interleaved=%d-%d\r\n%s\r\n",
                                   track.c_str(), 2 + channel, channel, channel + 1,
                                   session.empty() ? "" : ("Session: " + session + "\r\n").c_str()));
        std::smatch id;
        if (!std::regex_search(reply, id, std::regex("Session: *([^;\r\n]+)"))) throw std::runtime_error(reply);
        session = id[1];
    }
    ask(connection, "PLAY " + url + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n");
    return connection;
}

/// Reads everything that comes to the viewers, on a thread of its own, until it is destroyed.
class viewers {
public:
    explicit viewers(uint16_t port) : port_(port), epoll_(epoll_create1(0)), reader_([this] { read(); }) {}
    ~viewers() {
        stop_ = true;
        reader_.join();
        close(epoll_);
    }

    void grow_to(size_t count) {
        while (sockets_.size() < count) {
            sockets_.push_back(play(port_));
            epoll_event event{.events = EPOLLIN, .data = {.fd = static_cast<int>(sockets_.back().handle())}};
            epoll_ctl(epoll_, EPOLL_CTL_ADD, event.data.fd, &event);
        }
    }

private:
    void read() {
        std::array<epoll_event, 256> events;
        std::array<uint8_t, 256 << 10> buffer;
        while (!stop_) {
            const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < ready; ++i) ::read(events[i].data.fd, buffer.data(), buffer.size());
        }
    }

    const uint16_t port_;
    const int epoll_;
    std::vector<os::socket> sockets_;
    std::atomic<bool> stop_ = false;
    std::thread reader_;
};

struct cost {
    double kib_per_viewer;
    double cpu_seconds;
};

cost measure(test::peer& server, uint16_t port) {
    viewers audience_of(port);
    audience_of.grow_to(1);
    std::this_thread::sleep_for(settling);
    const auto resident_before = static_cast<double>(server.resident_bytes());
    audience_of.grow_to(audience);
    std::this_thread::sleep_for(settling);
    const double cpu_before = server.cpu_seconds();
    std::this_thread::sleep_for(measured);
    const double cpu = server.cpu_seconds() - cpu_before;
    const double growth = static_cast<double>(server.resident_bytes()) - resident_before;
    return {growth / 1024 / (audience - 1), cpu};
}

void compare() {
    const test::temp_dir scratch;
    const std::string scene = scratch / "scene.mp4", clip = scratch / "clip.mp4";
    test::make_clip(scene, {.seconds = 4,
                            .width = 1280,
                            .height = 720,
                            .key_interval = 25,
                            .sample_rate = 44100,
                            .extra = "-b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -x264-params nal-hrd=cbr"});
    test::ffmpeg("-stream_loop 10 -i " + scene + " -c copy " + clip);

    const uint16_t ours_port = test::free_port(), theirs_port = test::free_port();
    test::peer engine(format("exec %s %u %s", test::shell_quoted(os::executable_path()).c_str(), ours_port,
                             test::shell_quoted(clip).c_str()));
    if (!engine.wait_for_output("serving")) throw std::runtime_error("the engine did not start: " + engine.output());
    const cost ours = measure(engine, ours_port);
    test::peer gstreamer(format("exec /usr/bin/python3 %s %u %s",
                                test::shell_quoted(test::source_path("bench/rtsp/served.py")).c_str(), theirs_port,
                                test::shell_quoted(clip).c_str()));
    if (!gstreamer.wait_for_output("serving"))
        throw std::runtime_error("GStreamer did not start: " + gstreamer.output());
    const cost theirs = measure(gstreamer, theirs_port);

    report({format("rtsp: resident memory for each of %zu viewers over TCP of 2 Mbit/s", audience), "KiB",
            ours.kib_per_viewer, "gst-rtsp-server", theirs.kib_per_viewer, "<= 1.2"});
    report({format("rtsp: CPU for 5 s of 2 Mbit/s to %zu viewers over TCP", audience), "s", ours.cpu_seconds,
            "gst-rtsp-server", theirs.cpu_seconds, "<= 1"});
}

}  // namespace
}  // namespace jme::bench

/// Given a port and a clip, it is the server under measurement.
int main(int argc, char** argv) {
    if (argc == 3) jme::bench::serve(argv[1], argv[2]);
    jme::bench::compare();
}

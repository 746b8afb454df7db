// What receiving a camera costs, beside ffmpeg receiving the same stream at the same time. Start-up is left out.
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "bench/support/measure.h"
#include "frtsp/frtsp_init.h"
#include "graph_kit/test_graph.h"
#include "jcore/text/string_ex.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace {
std::atomic<uint64_t> allocations;
}

[[gnu::noinline]] void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::aligned_alloc(static_cast<size_t>(alignment), size)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace jme {
namespace {

using namespace test;

constexpr auto settling_time = 3s;
constexpr auto measured_time = 15s;
constexpr double camera_packet_size = 1400;

/// A channel that takes pictures and sound, and keeps nothing.
media_ref<media_channel> add_drain(test_graph& graph) {
    graph.add_class(
        {"drain", "pack:video/h264/nal,audio/aac/adts", "", [](auto&&...) { return 0; }, [](auto&&...) { return 0; }});
    return graph.create("drain", "name=cam");
}

void measure(const std::string& clip, const std::string& transport) {
    const uint16_t port = free_port();
    const peer camera(
        format("exec /usr/bin/python3 %s %d %s", source_path("tests/rtsp/camera.py").c_str(), port, clip.c_str()));
    if (!wait_for_listener(port)) throw std::runtime_error(camera.output());
    const std::string url = format("rtsp://me:s3cret@127.0.0.1:%d/cam", port);

    test_graph graph({{"frtsp.a", frtsp_factory_entry}});
    const auto drain = add_drain(graph);
    graph.create("rtsp_client_play", (transport == "tcp" ? "name=cam\nsrc=t" : "name=cam\nsrc=") + url);
    peer ffmpeg("exec ffmpeg -nostdin -v error -rtsp_transport " + transport + " -i " + url + " -c copy -f null -");
    std::this_thread::sleep_for(settling_time);

    const media_traffic before = drain->input();
    const double ffmpeg_before = ffmpeg.cpu_seconds();
    const double cpu_before = bench::cpu_seconds();
    const uint64_t allocations_before = allocations;
    std::this_thread::sleep_for(measured_time);
    const auto allocated = static_cast<double>(allocations - allocations_before);
    const double cpu = bench::cpu_seconds() - cpu_before;
    const double ffmpeg_cpu = ffmpeg.cpu_seconds() - ffmpeg_before;
    const auto bytes = static_cast<double>(drain->input().sample_bytes - before.sample_bytes);
    if (bytes == 0 || !ffmpeg.running()) throw std::runtime_error("the stream broke off: " + ffmpeg.output());

    const double seconds = measured_time.count();
    const std::string what = format("rtsp: receiving %.0f Mbit/s over %s", bytes * 8e-6 / seconds, transport.c_str());
    bench::report(
        {what, "CPU ms/s", 1000 * cpu / seconds, "ffmpeg -c copy -f null", 1000 * ffmpeg_cpu / seconds, "<= 1"});
    bench::report({what + ", allocations", "/s", allocated / seconds, "RTP packets",
                   bytes / camera_packet_size / seconds, "far below 1"});
}

}  // namespace
}  // namespace jme

int main() {
    const jme::test::temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    jme::test::make_clip(clip,
                         {.seconds = 25,
                          .width = 640,
                          .height = 360,
                          .key_interval = 50,
                          .sample_rate = 44100,
                          .extra = "-vf noise=alls=30:allf=t -preset ultrafast -b:v 16M -maxrate 16M -bufsize 2M"});
    for (const char* transport : {"tcp", "udp"}) jme::measure(clip, transport);
}

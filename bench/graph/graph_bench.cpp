// The cost of taking one sample through four channels, beside that of one buffer through four GStreamer elements.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "bench/support/measure.h"
#include "jcore/text/string_ex.h"
#include "jmedia/plugin.h"

namespace {

// Measures CPU time and allocations for a sample passing through a chain of four channels, and
// sets the time beside a GStreamer pipeline. The replaced allocation functions feed one counter,
// which our_cost_of_samples reads before and after its timed rounds. The chain must be complete
// before the first reading, or its set-up would count. The plugin registers one handler class
// under four names, and main scales both times to microseconds per sample.
std::atomic<uint64_t> allocations;

void* allocate(size_t size, size_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes at 64 become 163 & ~63 = 128. An alignment of 0 comes from the plain form and takes
    // malloc.
    return alignment <= alignof(std::max_align_t)
               ? std::malloc(size)
               : std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1));
}

}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
    if (void* memory = allocate(size, 0)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t size, std::align_val_t alignment) {
    if (void* memory = allocate(size, static_cast<size_t>(alignment))) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<size_t>(alignment));
}
// Memory from malloc and from aligned_alloc both goes back through free, so every form of delete
// here makes the same call.
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace jme::bench {
namespace {

constexpr int samples = 1'000'000;
constexpr int sample_size = 1024;

/// Passes samples on unchanged when it has an output, and otherwise swallows them.
class stage final : public media_channel_handler {
public:
    using media_channel_handler::media_channel_handler;

private:
    int on_create(const ctx_event& event) override {
        const auto& outputs = channel().channel_class().out_capability;
        // The sink declares no output capability, so its out_ stays null and on_write ends the
        // chain there with success.
        if (outputs) out_ = media_ostream_create(channel(), outputs->types.front()->desc(), nullptr, &event);
        return 0;
    }
    int on_write(media_istream&, const media_sample& sample, const ctx_event& event) override {
        return out_ ? media_sample_write(*out_, sample, &event) : 0;
    }

    media_ref<media_ostream> out_;
};

class stages final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params&) override {
        // The output type of each class is the input type of the next, a to b to c; a changed name
        // on one side has to change on the other.
        add_class<stage>("source", "", "pack:video/a");
        add_class<stage>("first", "pack:video/a", "pack:video/b");
        add_class<stage>("second", "pack:video/b", "pack:video/c");
        add_class<stage>("sink", "pack:video/c", "");
        return 0;
    }
};

struct our_cost {
    double seconds;
    double allocations_each;
};

our_cost our_cost_of_samples() {
    // Locks and shared pointers take shortcuts in a process that has never had a second thread.
    std::thread([] {}).join();

    const auto module = media_module_create();
    media_factory_create(*module, "stages.a", media_plugin::entry<stages>, nullptr);
    const media_params params = media_params_create("name=chain");
    std::vector<media_ref<media_channel>> chain;
    for (const char* name : {"source", "first", "second", "sink"}) {
        chain.push_back(media_channel_create(*media_search_channel_class(*module, nullptr, name), &params, nullptr));
    }
    // Samples enter at the source's output stream, so the timed loop does not call the source's
    // on_write itself.
    const auto out = chain.front()->ostreams().at(0);
    const uint64_t allocations_before = allocations;
    constexpr int rounds = 5;
    const double seconds = best_cpu_seconds(
        [&] {
            for (int i = 0; i < samples; ++i) {
                // Making the sample is part of the measured cost, as fakesrc makes its buffers in
                // the peer.
                media_sample_write(*out, *media_sample_create(out->type(), sample_size), nullptr);
            }
        },
        rounds);
    // The count spans all rounds, so 5,000,000 allocations over 5 * 1,000,000 samples come out as
    // 1 each.
    const double allocations_each = static_cast<double>(allocations - allocations_before) / (rounds * samples);
    // What reached the sink must equal what left the source, or the time would describe less work
    // than it claims.
    if (chain.back()->input().samples != out->traffic().samples) throw std::runtime_error("samples were lost");
    media_module_destroy(*module);
    return {seconds, allocations_each};
}

double gstreamer_seconds(int buffers) {
    const std::string command =
        format("gst-launch-1.0 -q fakesrc num-buffers=%d sizetype=fixed sizemax=%d ! identity ! identity ! fakesink",
               buffers, sample_size);
    return std::min({command_cpu_seconds(command), command_cpu_seconds(command), command_cpu_seconds(command)});
}

}  // namespace
}  // namespace jme::bench

int main() {
    using namespace jme::bench;
    constexpr double to_us_each = 1e6 / samples;
    const our_cost ours = our_cost_of_samples();
    // Subtracting a run of one buffer takes out GStreamer's start-up and leaves the cost of the
    // other 999,999.
    report({"graph: a 1 KiB sample through four channels", "us", ours.seconds * to_us_each, "GStreamer",
            (gstreamer_seconds(samples) - gstreamer_seconds(1)) * to_us_each, "<= 1"});
    report({"graph: allocations for each sample through four channels", "", ours.allocations_each, "the sample itself",
            1, "<= 1"});
}

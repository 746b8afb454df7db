// The page host as a user meets it: what an engine costs while it has nothing to do, and how long a camera's picture
// takes to reach the painted canvas by way of our own RTMP server (examples/loopback.js).
//
//     bench_host [--seconds N]    N seconds of loopback, 30 by default; the figures are medians of the first and the
//                                 last minute, or of each half of a shorter run
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bench/support/measure.h"
#include "jcam/cam_base.h"
#include "jcore/sys/file.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jdsp/jdsp.h"
#include "jme_host/page_script.h"
#include "platforms/virtual/devices.h"
#include "platforms/virtual/screen.h"
#include "support/support.h"

namespace jme::bench {
namespace {

/// Each picture of the camera carries a number in a row of black and white blocks across its top: twelve bits of a
/// counter, then four that check them. The canvas shows the picture that made the trip at the camera's own size.
namespace stamp {

constexpr int bits = 16;
constexpr uint32_t counter_bits = 12;
constexpr uint32_t counters = 1u << counter_bits;
constexpr uint8_t black = 16, white = 235;

uint32_t check(uint32_t counter) {
    return (counter ^ counter >> 4 ^ counter >> 8 ^ 0x5) & 0xf;
}

uint32_t encode(uint32_t counter) {
    counter %= counters;
    return counter | check(counter) << counter_bits;
}

std::optional<uint32_t> decode(uint32_t value) {
    const uint32_t counter = value & (counters - 1);
    if (value >> counter_bits != check(counter)) return std::nullopt;
    return counter;
}

/// Wide enough to come through the encoder, and aligned to its macroblocks at the usual sizes.
int block_size(int width) {
    return width / 20 & ~1;
}

/// Draws on a 4:2:0 frame of the given size.
void draw(std::span<uint8_t> frame, int width, int height, uint32_t counter) {
    const int block = block_size(width);
    const uint32_t value = encode(counter);
    uint8_t* const luma = frame.data();
    uint8_t* const u = luma + width * height;
    uint8_t* const v = u + width / 2 * (height / 2);
    for (int bit = 0; bit < bits; ++bit) {
        const uint8_t shade = value >> bit & 1 ? white : black;
        for (int y = 0; y < block; ++y) std::memset(luma + y * width + bit * block, shade, block);
        for (int y = 0; y < block / 2; ++y) {
            std::memset(u + y * (width / 2) + bit * block / 2, 128, block / 2);
            std::memset(v + y * (width / 2) + bit * block / 2, 128, block / 2);
        }
    }
}

/// Reads the blocks off a bitmap (three bytes a pixel, bottom row first), from the middle of each.
std::optional<uint32_t> read(std::span<const uint8_t> pixels, os::extent size) {
    const int block = block_size(size.width);
    if (size.height < block || block * bits > size.width) return std::nullopt;
    uint32_t value = 0;
    for (int bit = 0; bit < bits; ++bit) {
        unsigned sum = 0;
        for (int y = block / 4; y < block * 3 / 4; ++y) {
            const uint8_t* row = pixels.data() + os::bitmap::row_size(size.width) * (size.height - 1 - y);
            for (int x = bit * block + block / 4; x < bit * block + block * 3 / 4; ++x) {
                for (size_t c = 0; c < os::bitmap::pixel_size; ++c) sum += row[x * os::bitmap::pixel_size + c];
            }
        }
        const unsigned samples = (block / 2) * (block / 2) * os::bitmap::pixel_size;
        value |= (sum / samples > 128 ? 1u : 0u) << bit;
    }
    return decode(value);
}

}  // namespace stamp

using clock = std::chrono::steady_clock;

/// When each numbered picture left the camera. The camera's thread writes, the host's reads.
struct stamp_times {
    std::array<std::atomic<int64_t>, stamp::counters> taken_ns{};
    std::atomic<uint32_t> pictures = 0;
    std::atomic<int64_t> first_ns = 0;

    /// The camera's own pace so far.
    double interval_ms() const {
        const uint32_t count = pictures;
        const int64_t last_ns = taken_ns[(count - 1) % stamp::counters];
        return count < 2 ? 0 : static_cast<double>(last_ns - first_ns) / 1e6 / (count - 1);
    }
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

/// The virtual camera, with the number drawn on each of its pictures.
class stamping_camera final : public os::camera {
public:
    stamping_camera(std::unique_ptr<os::camera> inner, std::shared_ptr<stamp_times> times)
        : inner_(std::move(inner)), times_(std::move(times)) {}

    std::string name() const override { return inner_->name(); }
    std::vector<os::camera_mode> modes() const override { return inner_->modes(); }

    int start(size_t mode, os::camera_listener listener, std::string& error) override {
        const os::camera_mode chosen = inner_->modes().at(mode);
        if (chosen.pixels != os::camera_pixels::i420) throw std::logic_error("the virtual camera gives 4:2:0");
        auto on_frame = [this, chosen, forward = std::move(listener.on_frame)](std::span<const uint8_t> frame,
                                                                               uint32_t row_size) {
            picture_.assign(frame.begin(), frame.end());
            stamp::draw(picture_, chosen.width, chosen.height, counter_);
            const int64_t taken_ns = now_ns();
            if (counter_ == 0) times_->first_ns = taken_ns;
            times_->taken_ns[counter_ % stamp::counters] = taken_ns;
            times_->pictures = ++counter_;
            forward(picture_, row_size);
        };
        return inner_->start(mode, {std::move(on_frame), std::move(listener.on_failure)}, error);
    }

    void stop() override { inner_->stop(); }

private:
    const std::unique_ptr<os::camera> inner_;
    const std::shared_ptr<stamp_times> times_;
    byte_vector picture_;  ///< the camera's thread only
    uint32_t counter_ = 0;
};

class stamping_camera_driver final : public os::camera_driver {
public:
    explicit stamping_camera_driver(std::shared_ptr<stamp_times> times)
        : inner_(virtual_camera("pattern")), times_(std::move(times)) {}

    size_t count() override { return inner_->count(); }
    std::unique_ptr<os::camera> open(size_t index, std::string& error) override {
        std::unique_ptr<os::camera> camera = inner_->open(index, error);
        return camera ? std::make_unique<stamping_camera>(std::move(camera), times_) : nullptr;
    }

private:
    const std::shared_ptr<os::camera_driver> inner_;
    const std::shared_ptr<stamp_times> times_;
};

using show_handler = std::function<void(std::span<const uint8_t> pixels, os::extent size)>;

/// A desktop that nobody sees, whose windows tell what they are shown.
class watched_desktop final : public os::desktop {
public:
    explicit watched_desktop(show_handler on_show = {}) : on_show_(std::move(on_show)) {}

    os::extent screen_size() override { return inner_->screen_size(); }
    std::unique_ptr<os::window> open(os::window_request request, std::string& error) override {
        std::unique_ptr<os::window> window = inner_->open(std::move(request), error);
        return window ? std::make_unique<watched_window>(std::move(window), on_show_) : nullptr;
    }
    void dispatch(uint32_t timeout_ms) override { inner_->dispatch(timeout_ms); }
    void wake() override { inner_->wake(); }

private:
    class watched_window final : public os::window {
    public:
        watched_window(std::unique_ptr<os::window> inner, const show_handler& on_show)
            : inner_(std::move(inner)), on_show_(on_show) {}

        void show(std::span<const uint8_t> pixels, os::extent size) override {
            inner_->show(pixels, size);
            if (on_show_) on_show_(pixels, size);
        }

    private:
        const std::unique_ptr<os::window> inner_;
        const show_handler& on_show_;
    };

    const std::unique_ptr<os::desktop> inner_ = offscreen_desktop();
    const show_handler on_show_;
};

/// The page's lines on standard output would break the table, so they go to standard error while it runs.
class stdout_to_stderr {
public:
    stdout_to_stderr() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    stdout_to_stderr(const stdout_to_stderr&) = delete;
    stdout_to_stderr& operator=(const stdout_to_stderr&) = delete;
    ~stdout_to_stderr() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    const int saved_;
};

/// Runs a page on this thread as jme_host does, until it closes itself or `seconds` have passed. `at_mark` is called
/// once, `mark_s` seconds in.
void run_page(const host_options& options, std::string_view source, os::desktop& desktop, double seconds,
              double mark_s = 0, const std::function<void()>& at_mark = {}) {
    const stdout_to_stderr quiet;
    const uint64_t start_ms = tick_ms();
    const uint64_t end_ms = start_ms + static_cast<uint64_t>(seconds * 1000);
    const uint64_t mark_ms = start_ms + static_cast<uint64_t>(mark_s * 1000);
    bool marked = !at_mark;
    page_script page(options.arguments);
    const std::unique_ptr<page_binding> jme = (options.engine ? bind_engine : bind_control)(
        {options, desktop, [&page](std::string_view script) { page.run(script); }, [&page] { page.close(0); }});
    page.load(*jme, source, options.script);
    for (uint64_t now = tick_ms(); !page.exit_code() && now < end_ms; now = tick_ms()) {
        if (!marked && now >= mark_ms) {
            at_mark();
            marked = true;
        }
        jme->update();
        const uint32_t idle_ms = page.run_timers();
        const uint64_t next_ms = marked ? end_ms : mark_ms;
        if (!page.exit_code()) {
            desktop.dispatch(std::min<uint32_t>(idle_ms, static_cast<uint32_t>(next_ms - std::min(next_ms, now))));
        }
    }
    jme->finish();
    if (page.exit_code().value_or(0) != 0) throw std::runtime_error(options.script + " failed");
}

std::string server_host_json(uint16_t port) {
    return format("{module: {rtmp: {net: {port: %u}}}}", port);
}

/// A page that makes no channel, in the host's window or as a bare engine with its RTMP server listening. Start-up is
/// left out.
void report_idle(bool engine) {
    constexpr double settling_s = 3, measured_s = 20;
    host_options options{.params = "{vhosts: [{name: '/live'}]}", .host = server_host_json(test::free_port())};
    options.engine = engine;
    options.script = "idle.js";
    watched_desktop desktop;
    double cpu_start = 0;
    run_page(options, "", desktop, settling_s + measured_s, settling_s, [&] { cpu_start = cpu_seconds(); });
    const double share = 100 * (cpu_seconds() - cpu_start) / measured_s;
    report(
        {engine ? "engine: CPU when idle, its RTMP server listening" : "host: CPU when idle, a canvas and no channel",
         "% of a core", share, "a hundredth of it", 1, "< 1"});
}

struct delay {
    double taken_s;  ///< when the picture left the camera, from the first that was painted
    double ms;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::ranges::nth_element(values, middle);
    return *middle;
}

/// The delays of the pictures that left the camera between `from_s` and `to_s`.
double median_delay(const std::vector<delay>& delays, double from_s, double to_s) {
    std::vector<double> ms;
    for (const delay& each : delays) {
        if (each.taken_s >= from_s && each.taken_s < to_s) ms.push_back(each.ms);
    }
    return median(std::move(ms));
}

void report_loopback(double seconds) {
    const auto times = std::make_shared<stamp_times>();
    cam_use_driver(std::make_shared<stamping_camera_driver>(times));
    jdsp_use_driver(os::audio_direction::capture, virtual_microphone("tone"));
    jdsp_use_driver(os::audio_direction::playback, virtual_speaker("null"));

    // Each new number on the canvas is a picture that has just arrived.
    std::vector<delay> delays;
    std::optional<uint32_t> last;
    int64_t first_ns = 0;
    const auto on_show = [&](std::span<const uint8_t> pixels, os::extent size) {
        const int64_t shown_ns = now_ns();
        const std::optional<uint32_t> counter = stamp::read(pixels, size);
        if (!counter || counter == last) return;
        last = counter;
        const int64_t taken_ns = times->taken_ns[*counter];
        if (taken_ns == 0 || shown_ns < taken_ns) return;
        if (delays.empty()) first_ns = taken_ns;
        delays.push_back(
            {static_cast<double>(taken_ns - first_ns) / 1e9, static_cast<double>(shown_ns - taken_ns) / 1e6});
    };
    watched_desktop desktop(on_show);

    const test::temp_dir scratch;
    const uint16_t port = test::free_port();
    host_options options{.params = "{vhosts: [{name: '/live'}]}", .host = server_host_json(port)};
    options.script = test::source_path("examples/loopback.js");
    options.arguments = {std::to_string(port), scratch / "loopback.mp4", format("%.0f", seconds)};
    const std::optional<byte_vector> source = file_load(options.script);
    if (!source) throw std::runtime_error("cannot read " + options.script);
    run_page(options, text_of(*source), desktop, seconds + 60);
    if (delays.size() < 10) throw std::runtime_error("the canvas showed too few numbered pictures");

    // The first seconds hold the wait for the first key picture.
    constexpr double start_s = 2;
    const double end_s = delays.back().taken_s;
    const double window_s = std::min(60.0, (end_s - start_s) / 2);
    const double frame_interval_ms = times->interval_ms();
    const double first = median_delay(delays, start_s, start_s + window_s);
    const double latest = median_delay(delays, end_s - window_s, end_s + 1);
    const auto what = [&](const char* which) {
        return format("loopback: camera to canvas through our RTMP server, median of the %s %.0f s", which, window_s);
    };
    report({what("first"), "ms", first,
            format("two of the camera's frame intervals (%.0f fps)", 1000 / frame_interval_ms), 2 * frame_interval_ms,
            "<= 1"});
    report({what("last") + format(" of %.0f s", end_s), "ms", latest, "the first", first, "<= 1.2"});
}

}  // namespace
}  // namespace jme::bench

int main(int argc, char** argv) {
    using namespace jme::bench;
    double seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_host [--seconds N]\n");
            return 2;
        }
    }
    report_idle(true);
    report_idle(false);
    report_loopback(seconds);
}

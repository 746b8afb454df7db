// Plays the browser's part for a page's script. See docs/host.md.
#include <atomic>
#include <cstdio>

#include "jcam/cam_base.h"
#include "jcore/sys/file.h"
#include "jdsp/jdsp.h"
#include "jme_host/page_script.h"
#include "platforms/api/termination.h"
#include "platforms/virtual/devices.h"
#include "platforms/virtual/screen.h"

namespace jme {
namespace {

// For what goes wrong at run time; 2 is kept for a command line that cannot be used.
constexpr int failure_exit = 1;
constexpr int usage_exit = 2;

// Passes a driver through, or names the source that gave none. Taking and returning by value also
// suits drivers that can only be moved.
template <class Driver>
Driver usable(Driver driver, const std::string& source) {
    if (!driver) throw usage_error("cannot use " + source);
    return driver;
}

void install_virtual_devices(const host_options& options) {
    using enum os::audio_direction;
    if (!options.camera.empty()) cam_use_driver(usable(virtual_camera(options.camera), options.camera));
    if (!options.mic.empty()) jdsp_use_driver(capture, usable(virtual_microphone(options.mic), options.mic));
    if (!options.speaker.empty()) jdsp_use_driver(playback, usable(virtual_speaker(options.speaker), options.speaker));
}

std::unique_ptr<os::desktop> choose_desktop(const host_options& options) {
    std::unique_ptr<os::desktop> desktop = options.headless || options.engine ? nullptr : os::system_desktop();
    // Null means that no window is wanted or that the system has no display; both end up
    // offscreen.
    return desktop ? std::move(desktop) : offscreen_desktop();
}

int run_page(const host_options& options) {
    // Read first, so that a wrong path fails before devices or a window are touched.
    const std::optional<byte_vector> source = file_load(options.script);
    if (!source) throw usage_error("cannot read " + options.script);
    // Must precede the binding, so that the control finds the virtual devices in place from its
    // start.
    install_virtual_devices(options);

    const std::unique_ptr<os::desktop> desktop = choose_desktop(options);
    std::atomic<bool> interrupted = false;
    // The flag is set before the wake, so the loop sees it when dispatch returns. The watch is
    // declared after the flag and the desktop and so ends before them.
    const os::termination_watch signals([&] {
        interrupted = true;
        desktop->wake();
    });

    // Declared before the binding, whose callbacks refer to it, and so destroyed after it.
    page_script page(options.arguments);
    const auto bind = options.engine ? bind_engine : bind_control;
    const std::unique_ptr<page_binding> jme =
        bind({options, *desktop, [&page](std::string_view script) { page.run(script); }, [&page] { page.close(0); }});

    page.load(*jme, text_of(*source), options.script);
    // A round runs the queued scripts, then the timers that are due, and then waits until the next
    // timer or a wake.
    while (!page.exit_code() && !interrupted) {
        jme->update();
        const uint32_t idle_ms = page.run_timers();
        // Asked again because a script or timer may just have closed the page, and the wait can
        // last a minute.
        if (!page.exit_code()) desktop->dispatch(idle_ms);
    }
    // Also reached after a script error or an interruption, so the snapshot is written then too.
    // An interruption without an exit code counts as 0.
    jme->finish();
    return page.exit_code().value_or(0);
}

}  // namespace
}  // namespace jme

int main(int argc, char** argv) {
    using namespace jme;
    // Comes before all else, since the watch that turns a termination into an orderly end exists
    // only later, in run_page.
    os::defer_termination();
    try {
        const host_options options = parse_options(arg_list(argv, argv + argc).subspan(argc > 0 ? 1 : 0));
        if (!options.help) return run_page(options);
        std::fputs(host_usage, stdout);
        return 0;
    } catch (const usage_error& error) {
        // This handler must stand before the general one: usage_error is a std::exception too, and
        // would end with 1 instead of 2.
        std::fprintf(stderr, "jme_host: %s\nTry 'jme_host --help'.\n", error.what());
        return usage_exit;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "jme_host: %s\n", error.what());
        return failure_exit;
    }
}

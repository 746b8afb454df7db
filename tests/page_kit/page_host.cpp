/*
 * Runs jme_host as a child process on a script in a scratch folder and hands its output and log to
 * the tests. Construction starts the process, `expect` may then wait for text, and `finish` or
 * `stop` waits for the end; a wait that fails throws with the output and log so far. Besides this,
 * one function compares the host's script engine with node, and a small class reads a picture's
 * pixels by way of ffmpeg.
 */
#include "page_kit/page_host.h"

#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/media_fixtures.h"

namespace jme::test {
namespace {

/// On one line, so that an error's place is that in the test's own text.
constexpr std::string_view helpers =
    "function parse(text) { return eval('(' + text + ')'); }"
    "function create(request) {"
    "    var id = jme.chl_create(JSON.stringify(request));"
    "    if (id < 0) throw new Error('chl_create answers ' + id);"
    "    return id; }"
    "function ctrl(id, method, params) { return parse(jme.ctrl(id, method, JSON.stringify(params || {}))); }"
    "var events = [], handlers = [];"
    "function on(type, handler) { handlers.push(function (event) { if (event.type == type) handler(event); }); }"
    "window.on_event = function (text) {"
    "    var event = parse(text);"
    "    events.push(event);"
    "    handlers.forEach(function (handler) { handler(event); }); };"
    "function until(condition, then) {"
    "    var timer = setInterval(function () { if (condition()) { clearInterval(timer); then(); } }, 20); }";

// The options, environment and arguments go into the command unquoted, so that the shell splits
// them into words; callers quote what must stay whole. `exec` leaves no shell in between, so a
// signal reaches the host itself.
std::string command_for(const temp_dir& scratch, const std::string& options, std::string_view script,
                        const host_setup& setup) {
    write_file(scratch / "page.js", std::string(helpers) + std::string(script));
    // A test keeps off the user's desktop and its message bus.
    return "exec env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled: printf_ex=" +
           shell_quoted(scratch / "log/") + ' ' + setup.environment + ' ' + shell_quoted(setup.program) + ' ' +
           options + ' ' + shell_quoted(scratch / "page.js") + ' ' + setup.arguments;
}

}  // namespace

// `scratch_` must be declared before `process_`, whose initializer already writes the page into
// it.
page_host::page_host(const std::string& options, std::string_view script, const host_setup& setup)
    : process_(command_for(scratch_, options, script, setup)) {}

// If there is no log folder yet, the iterator starts at its end and the text is empty.
std::string page_host::log() const {
    std::string text;
    std::error_code none_yet;
    for (const auto& file : std::filesystem::directory_iterator(scratch_ / "log", none_yet)) {
        text += read_file(file.path());
    }
    return text;
}

void page_host::fail(const std::string& what) const {
    throw std::runtime_error("jme_host " + what + "\n--- output\n" + process_.output() + "--- log\n" + log());
}

void page_host::expect(std::string_view text) {
    if (!process_.wait_for_output(text)) fail("did not print: " + std::string(text));
}

std::string page_host::finish() {
    const std::optional<int> code = process_.wait(3 * patience);
    // An empty optional, which stands for a process still running, also differs from 0, so both
    // failures arrive here.
    if (code != 0) fail(code ? "ended with " + std::to_string(*code) : "does not end");
    return process_.output();
}

std::string page_host::stop() {
    process_.signal(SIGTERM);
    return finish();
}

// Node ends by itself, so only the host's copy gets the closing call.
std::string evaluate_script(std::string_view program) {
    const std::string in_host = page_host("--engine", std::string(program) + "\nwindow.close(0);").finish();
    const temp_dir scratch;
    write_file(scratch / "node.js", "var window = globalThis;\n" + std::string(program));
    if (const std::string in_node = run("node " + shell_quoted(scratch / "node.js")); in_node != in_host) {
        throw std::runtime_error("node prints\n" + in_node + "where jme_host prints\n" + in_host);
    }
    return in_host;
}

rgb_picture::rgb_picture(const std::string& name) {
    const temp_dir scratch;
    ffmpeg("-i " + shell_quoted(name) + " -frames:v 1 -update 1 -pix_fmt rgb24 " + shell_quoted(scratch / "rgb.ppm"));
    const std::string file = read_file(scratch / "rgb.ppm");
    std::string magic;
    std::istringstream(file) >> magic >> width >> height;
    // Counting from the end avoids parsing the rest of the PPM header: a picture of 160 by 96
    // takes the last 46,080 bytes.
    pixels_ = file.substr(file.size() - size_t{3} * width * height);
}

// Rows follow each other without gaps: in a picture 160 wide, (10, 2) starts at byte 990. The cast
// keeps values above 127 from turning negative where `char` is signed.
rgb_picture::colour rgb_picture::at(int x, int y) const {
    const size_t offset = size_t{3} * (y * width + x);
    const auto component = [&](size_t index) { return int{static_cast<uint8_t>(pixels_.at(offset + index))}; };
    return {component(0), component(1), component(2)};
}

// The margin holds for each component and includes its limit, so a wanted 255 accepts 223.
bool rgb_picture::has(int x, int y, colour wanted) const {
    constexpr int tolerance = 32;
    return std::ranges::equal(at(x, y), wanted, [](int a, int b) { return std::abs(a - b) <= tolerance; });
}

}  // namespace jme::test

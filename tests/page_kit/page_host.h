// A page's script running in jme_host. A failure throws, which fails the test.
//
//     page_host page("--camera pattern", R"(
//         var id = create({src: [{url: "cam:0"}]});
//         until(function () { return ctrl(id, "query").data.video_frames > 5; }, window.close);)");
//     page.finish();
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/peer.h"

namespace jme::test {

struct host_setup {
    std::string arguments;    ///< for the script, as words of a shell command
    std::string environment;  ///< such as "DISPLAY=:7"; without that there is no display
    std::string program = program_path("jme_host");
};

/// Beside what the host gives it, the script has these:
///
///     parse(text)                 an event or a reply as an object
///     create(request)             `jme.chl_create` of an object; throws on failure
///     ctrl(id, method, params)    `jme.ctrl` with objects
///     events                      all events so far, as objects, unless the script sets its own `window.on_event`
///     on(type, handler)           calls the handler for each such event
///     until(condition, then)      asks the condition every few milliseconds, and calls `then` once it holds
class page_host {
public:
    /// `options` are words of a shell command.
    page_host(const std::string& options, std::string_view script, const host_setup& setup = {});

    /// Its output is what the script prints, and the host's complaints. The log is apart.
    peer& process() { return process_; }
    std::string log() const;

    /// Waits until the script has printed `text`.
    void expect(std::string_view text);

    /// These wait for the exit code 0 and return the output; `stop` first sends SIGTERM.
    std::string finish();
    std::string stop();

private:
    [[noreturn]] void fail(const std::string& what) const;

    temp_dir scratch_;
    peer process_;
};

/// What a script of the page's language prints in jme_host's engine. It runs in node too, which must print the same.
std::string evaluate_script(std::string_view program);

/// A picture file of any kind, as ffmpeg reads it.
class rgb_picture {
public:
    using colour = std::array<int, 3>;

    explicit rgb_picture(const std::string& name);

    int width = 0;
    int height = 0;

    colour at(int x, int y) const;

    /// Whether a pixel has that colour, give or take what converting and coding do to it.
    bool has(int x, int y, colour wanted) const;

private:
    std::string pixels_;
};

}  // namespace jme::test

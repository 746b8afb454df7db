// What the log says while a page runs steadily and as it closes: a failure that lasts is said once, then counted, and a
// configuration with nowhere to send a stream is no failure at all.
#include <gmock/gmock.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "support/media_fixtures.h"

namespace jme::test {
namespace {

bool is_complaint(std::string_view line) {
    return line.find("] err: ") != line.npos || line.find("] warn: ") != line.npos;
}

/// The milliseconds since 1970 of a line's stamp, "[YYYY-MM-DD hh:mm:ss.mmm+hh:mm]", which holds the UTC fields.
int64_t stamp_ms(std::string_view line) {
    std::tm fields{};
    int ms = 0;
    if (std::sscanf(std::string(line.substr(0, 25)).c_str(), "[%d-%d-%d %d:%d:%d.%d", &fields.tm_year, &fields.tm_mon,
                    &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &ms) != 7) {
        throw std::runtime_error("a line without a stamp: " + std::string(line));
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&fields)) * 1000 + ms;
}

/// The error and warning lines stamped within [from_ms, to_ms].
std::vector<std::string> complaints_between(const std::string& log, int64_t from_ms, int64_t to_ms) {
    std::vector<std::string> found;
    for (const std::string_view line : split(log, "\n")) {
        if (!is_complaint(line)) continue;
        const int64_t at = stamp_ms(line);
        if (at >= from_ms && at <= to_ms) found.emplace_back(line);
    }
    return found;
}

/// Once `ready()` holds, the steady part begins; once `done()` holds, the page prints when it began and ended.
constexpr std::string_view steady_part = R"(
    until(ready, function () {
        var began = Date.now();
        until(done, function () { console.log("steady " + began + " " + Date.now() + " ;"); window.close(); });
    });
)";

struct steady_case {
    const char* name;
    std::string options;
    const char* script;  ///< defines `ready` and `done`
    double per_second;   ///< complaints allowed for each second of the steady part
};

TEST(steady_log, a_play_path_with_nowhere_to_go_says_nothing_and_other_faults_are_counted) {
    const temp_dir folder;
    make_clip(folder / "clip.mp4", {.seconds = 6, .width = 160, .height = 96});
    const std::string clip = "file://" + folder / "clip.mp4";

    constexpr const char* file_plays = R"(
        var id = create({src: [{url: args[0]}]});
        function played() { return ctrl(id, "query").data.played_duration; }
        function ready() { return played() > 800; }
        function done() { return played() > 2800; })";
    const steady_case cases[] = {
        {"canvas and speaker none", R"(--host "{canvas: {type: 'none'}, speaker: {type: 'none'}}")", file_plays, 0},
        {"speaker none", R"(--host "{speaker: {type: 'none'}}")", file_plays, 0},
        {"canvas none", R"(--speaker null --host "{canvas: {type: 'none'}}")", file_plays, 0},
        {"a camera preview with canvas none", R"(--camera pattern --host "{canvas: {type: 'none'}}")", R"(
            var id = create({src: [{url: "cam:0", cam: {width: 160, height: 96, fps: 25}}]});
            function frames() { return ctrl(id, "query").data.video_frames; }
            function ready() { return frames() > 20; }
            function done() { return frames() > 70; })",
         0},
    };
    for (const steady_case& c : cases) {
        page_host page(c.options, std::string(c.script) + std::string(steady_part), {.arguments = clip});
        const std::string output = page.finish();
        const size_t at = output.find("steady ");
        ASSERT_NE(at, std::string::npos) << c.name << output;
        const std::vector<std::string_view> times = split(std::string_view(output).substr(at + 7), " ");
        const int64_t began = std::stoll(std::string(times.at(0))), ended = std::stoll(std::string(times.at(1)));
        const std::string log = page.log();
        // The close is judged with the steady part: what is still on its way to a channel as it closes goes nowhere,
        // and that is no fault.
        const std::vector<std::string> complaints = complaints_between(log, began, std::numeric_limits<int64_t>::max());
        const double seconds = static_cast<double>(ended - began) / 1000;
        EXPECT_LE(static_cast<double>(complaints.size()), c.per_second * seconds) << c.name << ":\n" << log;
    }
}

TEST(steady_log, a_missing_sound_card_is_said_once_a_process) {
    const temp_dir folder;
    make_clip(folder / "clip.mp4", {.seconds = 2, .width = 160, .height = 96});
    page_host page("", R"(
        var ids = [0, 1, 2].map(function () { return create({src: [{url: args[0]}]}); });
        until(function () {
            return ids.every(function (id) { return ctrl(id, "query").data.video_frames > 10; });
        }, window.close);)",
                   {.arguments = "file://" + folder / "clip.mp4", .environment = "SDL_AUDIODRIVER=none-such"});
    page.finish();
    const std::string log = page.log();
    // The device's own line says why; the three channels that would play to it add nothing.
    const std::vector<std::string> complaints = complaints_between(log, 0, std::numeric_limits<int64_t>::max());
    ASSERT_EQ(complaints.size(), 1u) << log;
    EXPECT_THAT(complaints[0], testing::HasSubstr("jdsp_create(desc[{dev_id[0], mode[w]"));
}

}  // namespace
}  // namespace jme::test

// A page's credentials for a camera, from the script's request to the camera's door.
#include <gmock/gmock.h>

#include "jcore/text/string_ex.h"
#include "page_kit/page_host.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::HasSubstr;
using testing::Not;

/// Neither a URL nor the request could hold these as they stand.
constexpr char password[] = "p@ss/w:rd";

TEST(rtsp_page, a_camera_opens_to_the_pages_user_and_password_and_to_escaped_ones_in_the_url) {
    const temp_dir scratch;
    const std::string clip = scratch / "clip.flv";
    make_clip(clip, {.seconds = 3});
    const uint16_t port = free_port();
    peer camera(format("exec /usr/bin/python3 %s %d %s any %s", source_path("tests/rtsp/camera.py").c_str(), port,
                       clip.c_str(), shell_quoted(password).c_str()));
    ASSERT_TRUE(wait_for_listener(port)) << camera.output();

    const std::string plain = format("rtsp://127.0.0.1:%d/cam", port);
    const struct {
        const char* source;
        std::string url;
    } cases[] = {
        {R"({url: args[0], user: "me", password: args[1]})", plain},
        {R"({url: args[0], user: "me", password: args[1]})", format("trtsp://someone:else@127.0.0.1:%d/cam", port)},
        {"{url: args[0]}", format("rtsp://me:p%%40ss%%2Fw%%3Ard@127.0.0.1:%d/cam", port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        page_host page("--speaker null",
                       format(R"(
            var id = create({src: [%s]});
            on("close", function (event) { console.log("closed " + JSON.stringify(event)); window.close(1); });
            until(function () { return ctrl(id, "query").data.video_frames > 5; },
                  function () { console.log("playing"); window.close(0); });)",
                              c.source),
                       {.arguments = shell_quoted(c.url) + ' ' + shell_quoted(password)});
        EXPECT_THAT(page.finish(), HasSubstr("playing"));
        EXPECT_THAT(page.log(), Not(HasSubstr(password)));
    }
}

}  // namespace
}  // namespace jme::test

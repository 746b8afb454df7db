// Every example, run as its own first lines say.

#include <gmock/gmock.h>

#include <csignal>

#include "jcore/text/string_ex.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

/// The command that runs an example on virtual devices.
std::string example(const std::string& name_and_arguments, const std::string& options = "") {
    // exec lets the host take the place of the shell that reads this command, so that a signal
    // sent to the process and its exit status are the host's own.
    return "exec " + program_path("jme_host") + " --headless --camera pattern --mic tone --speaker null " + options +
           ' ' + source_path("examples/") + name_and_arguments;
}

// The single quotes keep each option's value one word for the shell, so neither argument may
// contain a single quote.
std::string serving(const std::string& module, const char* directory) {
    return format(R"(--host '{module: {%s}}' --params '{vhosts: [{name: "%s", type: "all"}]}')", module.c_str(),
                  directory);
}

void expect_picture_and_sound(const std::string& file) {
    EXPECT_FALSE(picture_hashes(file).empty());
    EXPECT_FALSE(aac_frame_hashes(file).empty());
}

void expect_playing(peer& host) {
    EXPECT_TRUE(host.wait_for_output("playing video") && host.wait_for_output("playing audio")) << host.output();
}

// SIGTERM kills a process that does not handle it, so a status of 0 shows that the host caught the
// signal and ended by itself.
void expect_clean_end(peer& host) {
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.output();
}

TEST(examples, preview_shows_the_camera) {
    EXPECT_THAT(run(example("preview.js 0.1")), testing::HasSubstr("the first picture has arrived"));
}

TEST(examples, loopback_records_what_came_back) {
    const temp_dir scratch;
    const uint16_t port = free_port();
    // The / binds before the +, so the trailing 2 is joined to the path as text, and the shell
    // then splits it off as the last argument.
    const std::string output = run(example(format("loopback.js %u ", port) + scratch / "loop.mp4 2",
                                           serving(format("rtmp: {net: {port: %u}}", port), "/live")));
    EXPECT_THAT(output, testing::ContainsRegex("2 s: [1-9][0-9]* pictures of 640x360"));
    expect_picture_and_sound(scratch / "loop.mp4");
}

TEST(examples, record_plays_its_recording_to_the_end) {
    const temp_dir scratch;
    run(example("record.js " + scratch / "clip.mp4 2"));
    expect_picture_and_sound(scratch / "clip.mp4");
}

TEST(examples, what_publish_sends_to_serve_reaches_view) {
    const uint16_t rtmp = free_port();
    const uint16_t rtsp = free_port();
    // The viewer starts while nothing serves its address. Its "trying again" proves that the first
    // attempt failed, so the playing seen later comes from a retry.
    peer viewer(example(format("view.js rtsp://127.0.0.1:%u/live/me", rtsp)));
    ASSERT_TRUE(viewer.wait_for_output("trying again"));

    const std::string ports = format("rtmp: {net: {port: %u}}, rtsp: {net: {port: %u}}", rtmp, rtsp);
    peer server(example("serve.js other me", "--engine " + serving(ports, "/live")));
    ASSERT_TRUE(server.wait_for_output("serving /live/me")) << server.output();
    peer publisher(example(format("publish.js rtmp://127.0.0.1:%u/live/me", rtmp)));
    expect_playing(viewer);

    expect_clean_end(viewer);
    expect_clean_end(server);
    // The publisher gets no signal. It has to end by itself, with status 0, once its server has
    // gone.
    EXPECT_EQ(publisher.wait(), 0) << publisher.output();
}

TEST(examples, one_peer_watches_the_other) {
    const uint16_t port = free_port();
    peer first(example("peer.js", serving(format("rtdp: {proxy: {local: 1, port: %u}}", port), "/peer")));
    // The second peer is given the first one's port, so the first must be waiting before the
    // second starts.
    ASSERT_TRUE(first.wait_for_output("waiting for a peer")) << first.output();
    peer second(example(format("peer.js rtdp://127.0.0.1:%u", port)));
    expect_playing(second);
    expect_clean_end(second);
    expect_clean_end(first);
}

}  // namespace
}  // namespace jme::test

// Players that cannot keep up, beside players that can: each costs only itself.
#include <gmock/gmock.h>

#include <chrono>
#include <optional>

#include "fmp4/fmp4_init.h"
#include "jmedia_format/format_blocks.h"
#include "rtmp_graph.h"
#include "rtmp_kit/library_peer.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::IsEmpty;

/// Pictures, not their parameter sets or sound.
size_t pictures_in(const std::vector<std::string>& messages) {
    return std::ranges::count_if(messages, [](const std::string& message) {
        const std::string_view body = std::string_view(message).substr(message.find(':') + 1);
        return body.starts_with("1701") || body.starts_with("2701");
    });
}

/// Two players that read, one that has stopped reading and one that reads 2 kB a second, all of "/live/cam".
class viewers : public testing::Test {
protected:
    viewers() {
        for (library_peer& player : healthy) player.connect(graph.port);
        stalled.connect(graph.port);
        slow.emplace("rtmpdump -q --live -r " + local_rtmp_url(graph.port) +
                     " | while :; do head -c 2000 >/dev/null; sleep 1; done");
        graph.wait_for("rtmp_server_play", "create", 4);
        stalled.stop();
    }

    size_t fewest_pictures() {
        return std::min(pictures_in(healthy[0].wait_for_messages(0)), pictures_in(healthy[1].wait_for_messages(0)));
    }

    /// What the players' channels asked of the source.
    std::vector<recorded_event> holds(std::string_view source_class) const {
        std::vector<recorded_event> found = graph.events(source_class, "ctrl.pause");
        for (recorded_event& event : graph.events(source_class, "ctrl.mbw")) found.push_back(std::move(event));
        return found;
    }

    rtmp_graph graph{free_port(), {{"fmp4.a", fmp4_factory_entry}}};
    library_peer healthy[2];
    library_peer stalled;
    std::optional<peer> slow;
};

TEST_F(viewers, a_file_plays_on_in_its_own_time_for_those_who_read) {
    const temp_dir scratch;
    constexpr size_t pictures = 200;
    make_clip(scratch / "clip.mp4",
              {.seconds = pictures / 25.0, .extra = "-b:v 2M -minrate 2M -maxrate 2M -bufsize 500k"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(graph.create("mp4_read", "name=/live/cam\nsrc=file://" + scratch / "clip.mp4"));

    ASSERT_TRUE(wait_until([&] { return fewest_pictures() == pictures; })) << fewest_pictures();
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(pictures * 40 * 9 / 10));
    EXPECT_FALSE(graph.events("mp4_read", "ctrl.overload_discard").empty()) << "the stalled player was overloaded";
    EXPECT_THAT(holds("mp4_read"), IsEmpty());
}

TEST_F(viewers, a_live_source_goes_on_for_those_who_read) {
    byte_vector key_frame = hex("00000004 6742001e 00000002 68ce");
    byte_writer(key_frame).be32(40'000).u8(0x65).zeros(39'999);
    byte_vector later_frame;
    byte_writer(later_frame).be32(40'000).u8(0x41).zeros(39'999);
    const byte_vector block(video_h264_fmt::size);
    const test_source source(graph, "name=/live/cam", {"video", "h264/nal", block.size(), block});
    graph.wait_for("test_source", "ctrl.idr", 4);

    constexpr size_t pictures = 200;
    for (size_t i = 0; i < pictures; ++i) {
        ASSERT_EQ(source.write(i % 25 == 0 ? key_frame : later_frame, static_cast<uint32_t>(i * 40)), 0);
        // At the pace of the players that read, which are then never overloaded themselves.
        ASSERT_TRUE(wait_until([&] { return fewest_pictures() == i + 1; })) << i;
    }
    EXPECT_FALSE(graph.events("test_source", "ctrl.overload_discard").empty()) << "the stalled player was overloaded";
    EXPECT_THAT(holds("test_source"), IsEmpty());
}

}  // namespace
}  // namespace jme::test

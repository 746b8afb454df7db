#include <gmock/gmock.h>

#include <mutex>

#include "jcam/cam_base.h"
#include "platforms/win32-x86/dshow_source.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;
using enum os::source_subtype;
using os::source_format;

constexpr std::chrono::milliseconds silence_limit = 100ms;

// The order in which the source offers them; the compressed one and the slow one lie between the others.
const std::vector<source_format> offered = {
    {rgb24, 641, 4},
    {mjpg, 64, 48},
    {rgb24, 641, -4},
    {i420, 8, 6},
    {yuy2, 8, 4, 333333, true},
    {uyvy, 8, 4, 20000000},
    {yv12, 8, 6, 0},
    {yuy2, 16, 8, 333333, false, true},
    {yuy2, 16, 16, 333333, false, false, true},
};

/// Hands out cameras on one test source.
class source_driver final : public os::camera_driver {
public:
    explicit source_driver(std::shared_ptr<os::dshow_source> source) : source_(std::move(source)) {}

    size_t count() override { return 1; }
    std::unique_ptr<os::camera> open(size_t index, std::string& error) override {
        if (index == 0) return source_->camera(silence_limit);
        error = "no such camera";
        return nullptr;
    }

private:
    const std::shared_ptr<os::dshow_source> source_;
};

struct layout {
    std::string_view type;
    std::vector<uint32_t> sizes;
    std::vector<int32_t> strides;
    std::vector<uint32_t> rows;

    bool operator==(const layout&) const = default;
};

std::ostream& operator<<(std::ostream& out, const layout& shown) {
    return out << shown.type << testing::PrintToString(shown.sizes) << testing::PrintToString(shown.strides)
               << testing::PrintToString(shown.rows);
}

/// What arrives through the camera module: the layout of each frame, and whether its planes hold its number.
class pictures {
public:
    cam_open_param on(const cam_format& format) {
        return {&format, [this](cam_dev&, const cam_pack& pack) {
                    layout seen{pack.type};
                    bool uniform = true;
                    for (const cam_plane& plane : std::span(pack.planes).first(pack.planer)) {
                        seen.sizes.push_back(plane.size);
                        seen.strides.push_back(plane.stride);
                        seen.rows.push_back(plane.rows);
                        uniform = uniform && std::all_of(plane.data, plane.data + plane.size,
                                                         [&](uint8_t byte) { return byte == *pack.planes[0].data; });
                    }
                    const std::scoped_lock held(mutex_);
                    if (closed_) late_ = true;
                    layouts_.push_back(std::move(seen));
                    numbers_.push_back(*pack.planes[0].data);
                    uniform_ = uniform_ && uniform;
                }};
    }

    size_t count() {
        const std::scoped_lock held(mutex_);
        return layouts_.size();
    }
    bool wait_for(size_t frames) {
        return wait_until([&] { return count() >= frames; });
    }
    layout first() {
        const std::scoped_lock held(mutex_);
        return layouts_.at(0);
    }
    bool in_sequence() {
        const std::scoped_lock held(mutex_);
        for (size_t i = 1; i < numbers_.size(); ++i) {
            if (numbers_[i] != static_cast<uint8_t>(numbers_[i - 1] + 1)) return false;
        }
        return uniform_;
    }

    /// Anything that arrives after this is a fault.
    void closed() {
        const std::scoped_lock held(mutex_);
        closed_ = true;
    }
    bool late() {
        const std::scoped_lock held(mutex_);
        return late_;
    }

private:
    std::mutex mutex_;
    std::vector<layout> layouts_;
    std::vector<uint8_t> numbers_;
    bool uniform_ = true;
    bool closed_ = false;
    bool late_ = false;
};

class directshow : public testing::Test {
protected:
    void TearDown() override { cam_use_driver(nullptr); }

    std::unique_ptr<cam_dev> create(std::chrono::milliseconds pace = 2ms) {
        source = os::dshow_source_create(offered, pace);
        cam_use_driver(std::make_shared<source_driver>(source));
        return cam_create(0);
    }

    static int open(cam_dev& camera, const cam_open_param& param) { return cam_ctrl(camera, "open", &param); }
    static int close(cam_dev& camera) { return cam_ctrl(camera, "close", nullptr); }

    std::shared_ptr<os::dshow_source> source;
};

TEST_F(directshow, lists_the_uncompressed_formats_of_the_capture_pin) {
    const auto camera = create();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->info().name, "test source");

    std::vector<std::tuple<std::string_view, int, int, int, size_t>> listed;
    for (const cam_format& format : camera->info().formats) {
        listed.emplace_back(format.type, format.width, format.height, format.fps, format.mode);
    }
    // The device's modes skip the compressed one; the camera module then drops the one below a frame a second.
    EXPECT_THAT(listed, testing::ElementsAre(std::tuple("bgr/24", 641, 4, 30, 0), std::tuple("bgr/24", 641, 4, 30, 1),
                                             std::tuple("yuv/420p", 8, 6, 30, 2), std::tuple("yuv/yuyv", 8, 4, 30, 3),
                                             std::tuple("yuv/yv12", 8, 6, 30, 5), std::tuple("yuv/yuyv", 16, 8, 30, 6),
                                             std::tuple("yuv/yuyv", 16, 16, 30, 7)));
}

TEST_F(directshow, delivers_frames_in_place_with_their_planes) {
    const auto camera = create();
    ASSERT_TRUE(camera);
    const std::pair<size_t, layout> cases[] = {
        {0, {"bgr/24", {1924 * 4}, {-1924}, {4}}},
        {1, {"bgr/24", {1924 * 4}, {1924}, {4}}},
        {2, {"yuv/420p", {48, 12, 12}, {8, 4, 4}, {6, 3, 3}}},
        {3, {"yuv/yuyv", {64}, {16}, {4}}},
        {4, {"yuv/yv12", {48, 12, 12}, {8, 4, 4}, {6, 3, 3}}},
    };
    for (const auto& [index, expected] : cases) {
        pictures seen;
        ASSERT_EQ(open(*camera, seen.on(camera->info().formats.at(index))), 0) << expected;
        ASSERT_TRUE(seen.wait_for(3)) << expected;
        EXPECT_EQ(close(*camera), 0);
        EXPECT_EQ(seen.first(), expected);
        EXPECT_TRUE(seen.in_sequence()) << expected;
    }
}

TEST_F(directshow, drops_frames_shorter_than_their_format) {
    const auto camera = create();
    ASSERT_TRUE(camera);
    source->shorten(1);
    pictures seen;
    ASSERT_EQ(open(*camera, seen.on(camera->info().formats.at(2))), 0);
    EXPECT_TRUE(wait_until([&] { return source->pushed() >= 5; }));
    EXPECT_EQ(close(*camera), 0);
    EXPECT_EQ(seen.count(), 0);
}

TEST_F(directshow, refuses_a_format_that_does_not_connect_and_stays_usable) {
    const auto camera = create();
    ASSERT_TRUE(camera);
    pictures seen;
    // The source refuses the first; the second it proposes as another format, which the sink refuses.
    for (const cam_format& format : std::span(camera->info().formats).last(2)) {
        EXPECT_EQ(open(*camera, seen.on(format)), -5);
    }
    ASSERT_EQ(open(*camera, seen.on(camera->info().formats.at(3))), 0);
    EXPECT_TRUE(seen.wait_for(2));
}

TEST_F(directshow, closes_while_frames_flow_and_opens_again) {
    const auto camera = create(1ms);
    ASSERT_TRUE(camera);
    for (const size_t index : {3, 0, 3}) {
        pictures seen;
        ASSERT_EQ(open(*camera, seen.on(camera->info().formats.at(index))), 0);
        ASSERT_TRUE(seen.wait_for(5));
        EXPECT_EQ(close(*camera), 0);
        seen.closed();
        EXPECT_EQ(close(*camera), 0);
        EXPECT_FALSE(seen.late());
    }
    pictures seen;
    ASSERT_EQ(open(*camera, seen.on(camera->info().formats.at(2))), 0);
    ASSERT_TRUE(seen.wait_for(5));
    EXPECT_EQ(cam_destroy(*camera), 0);
}

TEST_F(directshow, reports_a_stalled_source_and_still_stops) {
    source = os::dshow_source_create(offered, 2ms);
    const auto camera = source->camera(silence_limit);
    std::atomic<int> frames = 0, failures = 0;
    std::string error;
    ASSERT_EQ(
        camera->start(
            3, {[&](std::span<const uint8_t>, uint32_t) { ++frames; }, [&](std::string_view, bool) { ++failures; }},
            error),
        0)
        << error;
    // Frames that follow a silence are delivered, and the next silence is reported again; the camera stops in one.
    for (int silence = 0; silence < 2; ++silence) {
        source->stall(false);
        const int before = frames;
        ASSERT_TRUE(wait_until([&] { return frames >= before + 3; }));
        const int reported = failures;
        source->stall(true);
        ASSERT_TRUE(wait_until([&] { return failures > reported; }));
    }
    camera->stop();
    camera->stop();
}

TEST_F(directshow, reports_an_unplugged_device_once_and_for_good) {
    source = os::dshow_source_create(offered, 2ms);
    const auto camera = source->camera(silence_limit);
    std::atomic<int> frames = 0;
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> failures;
    const auto reported = [&] {
        const std::scoped_lock held(mutex);
        return failures;
    };
    std::string error;
    ASSERT_EQ(camera->start(3,
                            {[&](std::span<const uint8_t>, uint32_t) { ++frames; },
                             [&](std::string_view reason, bool for_good) {
                                 const std::scoped_lock held(mutex);
                                 failures.emplace_back(reason, for_good);
                             }},
                            error),
              0)
        << error;
    ASSERT_TRUE(wait_until([&] { return frames >= 3; }));
    ASSERT_TRUE(source->unplug());

    const auto gone = std::pair<std::string, bool>("the device is gone", true);
    EXPECT_TRUE(wait_until([&] { return testing::Value(reported(), testing::Contains(gone)); }));
    // The silence that follows is not reported: the loss was the last word.
    EXPECT_FALSE(wait_until(
        [&] {
            const auto all = reported();
            return all.empty() || all.back() != gone;
        },
        5 * silence_limit));
    EXPECT_EQ(std::ranges::count(reported(), true, &std::pair<std::string, bool>::second), 1);
    camera->stop();
}

TEST_F(directshow, finds_no_video_input_on_a_machine_without_one) {
    const auto driver = os::system_camera_driver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->count(), 0);
    std::string error;
    EXPECT_FALSE(driver->open(0, error));
    EXPECT_THAT(error, testing::StartsWith("CreateClassEnumerator"));
    EXPECT_EQ(cam_get_counts(), 0);
    EXPECT_FALSE(cam_create(0));
}

}  // namespace
}  // namespace jme

#include <gmock/gmock.h>
#include <sys/eventfd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "jcam/cam_base.h"
#include "jcore/text/string_ex.h"
#include "platforms/linux/v4l2.h"
#include "platforms/virtual/devices.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;
using enum os::camera_pixels;

/// Copies of the frames that a camera has delivered.
class album {
public:
    cam_open_param on(const cam_format& format) {
        return {&format, [this](cam_dev&, const cam_pack& pack) {
                    const cam_plane& last = pack.planes[pack.planer - 1];
                    const std::scoped_lock held(mutex_);
                    frames_.emplace_back(pack.planes[0].data, last.data + last.size);
                    stride_ = pack.planes[0].stride;
                }};
    }

    std::vector<byte_vector> first(size_t count) {
        EXPECT_TRUE(wait_until([&] {
            const std::scoped_lock held(mutex_);
            return frames_.size() >= count;
        }));
        const std::scoped_lock held(mutex_);
        frames_.resize(std::max(count, frames_.size()));
        return {frames_.begin(), frames_.begin() + count};
    }

    int32_t stride() const { return stride_; }

private:
    std::mutex mutex_;
    std::vector<byte_vector> frames_;
    std::atomic<int32_t> stride_ = 0;
};

class camera : public testing::Test {
protected:
    void TearDown() override { cam_use_driver(nullptr); }

    static int open(cam_dev& dev, const cam_open_param& param) { return cam_ctrl(dev, "open", &param); }

    album seen;
};

TEST_F(camera, picks_the_best_format_that_covers_every_request_or_else_the_largest) {
    const cam_format formats[] = {{"yuv/uyvy", 640, 360, 30}, {"bgr/24", 640, 480, 30},    {"yuv/yuyv", 640, 480, 30},
                                  {"yuv/yuyv", 640, 360, 10}, {"yuv/420p", 1280, 720, 30}, {"yuv/uyvy", 1920, 1080, 5},
                                  {"bgr/32", 3840, 2160, 30}};
    const std::pair<std::vector<cam_format>, int> cases[] = {
        {{{"yuv/420p", 320, 180, 10}}, 3},   {{{"yuv/420p", 320, 180, 25}}, 0},
        {{{"yuv/420p", 1920, 1080, 30}}, 5}, {{{"yuv/420p", 800, 100, 5}, {"yuv/420p", 100, 600, 5}}, 4},
        {{{"yuv/420p", 2000, 2, 1}}, 5},
    };
    for (const auto& [requests, best] : cases) EXPECT_EQ(cam_format_match(formats, requests), best);

    // A camera whose pictures the engine would throw away is never opened.
    const cam_format useless[] = {{"bgr/32", 640, 480, 30}};
    EXPECT_EQ(cam_format_match(useless, cases[0].first), -1);
}

TEST_F(camera, finds_the_planes_of_a_frame_and_drops_a_short_one) {
    EXPECT_EQ(cam_format_of({yuyv, 2, 2, 333333}, 0)->fps, 30);
    EXPECT_EQ(cam_format_of({yuyv, 2, 2, 333667}, 0)->fps, 30);  // 30000/1001
    EXPECT_EQ(cam_format_of({yuyv, 2, 2, 0}, 0)->fps, 30);
    EXPECT_FALSE(cam_format_of({yuyv, 2, 2, 20000000}, 0));
    EXPECT_FALSE(cam_format_of({yuyv, 2, 0}, 0));

    const struct {
        os::camera_mode mode;
        uint32_t row_size;
        std::vector<int32_t> strides;
        size_t size;
    } cases[] = {
        {{bgr24, 642, 4}, 0, {-1928}, 4 * 1928},
        {{bgr24, 642, -4}, 0, {1928}, 4 * 1928},
        {{bgr32, 6, 4}, 0, {-24}, 96},
        {{uyvy, 6, -4}, 0, {12}, 48},
        {{yv12, 6, 4}, 0, {6, 3, 3}, 36},
        {{i420, 6, 4}, 8, {8, 4, 4}, 48},
        {{nv21, 6, 4}, 0, {6, 6}, 36},
        {{nv61, 6, 4}, 8, {8, 8}, 64},
        {{vyuy, 6, 4}, 0, {12}, 48},
    };
    for (const auto& c : cases) {
        const cam_format format = cam_format_of(c.mode, 0).value();
        const byte_vector frame(c.size);
        const cam_pack pack = cam_pack_of(format, frame, c.row_size).value();
        const uint8_t* next = frame.data();
        std::vector<int32_t> strides;
        for (const cam_plane& plane : std::span(pack.planes).first(pack.planer)) {
            EXPECT_EQ(std::exchange(next, plane.data + plane.size), plane.data);
            strides.push_back(plane.stride);
        }
        EXPECT_EQ(std::tuple(strides, pack.height, next), std::tuple(c.strides, 4, frame.data() + c.size));
        EXPECT_FALSE(cam_pack_of(format, byte_span(frame).first(c.size - 1), c.row_size));
        EXPECT_FALSE(cam_pack_of(format, frame, 4));
    }
}

TEST_F(camera, numbers_its_sixteen_slots) {
    cam_use_driver(virtual_camera("pattern"));
    EXPECT_EQ(cam_get_counts(), 1);
    EXPECT_FALSE(cam_create(1));
    std::vector<std::unique_ptr<cam_dev>> cameras;
    while (auto next = cam_create(0)) cameras.push_back(std::move(next));
    ASSERT_EQ(cameras.size(), 16);
    EXPECT_EQ(cameras[5]->id() % 16, 5);
    EXPECT_EQ(cam_destroy(*cameras[5]), 0);
    EXPECT_EQ(cam_create(0)->id(), cameras[5]->id() + 16);
    EXPECT_EQ(cam_destroy(*cameras[5]), -1);
    EXPECT_EQ(cam_ctrl(*cameras[5], "close", nullptr), -1);
}

TEST_F(camera, delivers_a_moving_pattern_and_cannot_be_ended_from_its_callback) {
    cam_use_driver(virtual_camera("pattern"));
    std::atomic<int> own_results = 0;
    const auto dev = cam_create(0);
    const cam_format& format = dev->info().formats.front();
    const cam_format foreign = format;
    EXPECT_EQ(cam_ctrl(*dev, "open", nullptr), -1);
    EXPECT_EQ(open(*dev, seen.on(foreign)), -2);
    EXPECT_EQ(cam_ctrl(*dev, "pause", nullptr), -2);

    const auto end_itself = [&](cam_dev& own, const cam_pack&) {
        own_results = cam_destroy(own) + cam_ctrl(own, "close", nullptr);
    };
    ASSERT_EQ(open(*dev, {&format, end_itself}), 0);
    EXPECT_TRUE(wait_until([&] { return own_results == -2; }));

    ASSERT_EQ(open(*dev, seen.on(format)), 0);
    const std::vector<byte_vector> frames = seen.first(2);
    EXPECT_NE(frames[0], frames[1]);
}

TEST_F(camera, loops_a_y4m_file) {
    const temp_dir dir;
    ffmpeg(format("-f lavfi -i testsrc2=s=64x48:r=50:d=0.06 -pix_fmt yuv420p %s -pix_fmt yuv420p -f rawvideo %s",
                  (dir / "in.y4m").c_str(), (dir / "in.raw").c_str()));
    cam_use_driver(virtual_camera(dir / "in.y4m"));
    const auto dev = cam_create(0);
    const cam_format& only = dev->info().formats.at(0);
    EXPECT_EQ(std::tuple(only.width, only.height, only.fps), std::tuple(64, 48, 50));
    ASSERT_EQ(open(*dev, seen.on(only)), 0);
    std::string delivered;
    for (const byte_vector& frame : seen.first(6)) delivered += text_of(frame);
    EXPECT_TRUE(delivered == read_file(dir / "in.raw") + read_file(dir / "in.raw"));

    for (const char* content : {"", "YUV4MPEG2 W2 H2 C444\nFRAME\n123456789012", "YUV4MPEG2 W2 H2\nFRAME\n12345"}) {
        write_file(dir / "bad.y4m", content);
        EXPECT_FALSE(virtual_camera(dir / "bad.y4m")) << content;
    }
}

/// A metadata node and a camera. The camera's descriptor is readable while a filled buffer waits.
class fake_kernel final : public os::v4l2_system {
public:
    static constexpr uint32_t row_size = 16, frame_size = 4 * row_size;

    std::vector<std::string> device_paths() override { return {"absent", "metadata", "camera"}; }

    int open(const std::string& path) override {
        if (path == "absent") return refuse(ENOENT);
        const std::scoped_lock held(mutex_);
        is_camera_ = path == "camera";
        return descriptor_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK);
    }

    int ioctl(int, unsigned long request, void* argument) override {
        const std::scoped_lock held(mutex_);
        if (std::exchange(interrupt_, !interrupt_)) return refuse(EINTR);
        if (request == failing) return refuse(ENODEV);
        switch (request) {
            case VIDIOC_QUERYCAP: return answer(*static_cast<v4l2_capability*>(argument));
            case VIDIOC_ENUM_FMT: return answer(*static_cast<v4l2_fmtdesc*>(argument));
            case VIDIOC_ENUM_FRAMESIZES: return answer(*static_cast<v4l2_frmsizeenum*>(argument));
            case VIDIOC_ENUM_FRAMEINTERVALS: return answer(*static_cast<v4l2_frmivalenum*>(argument));
            case VIDIOC_S_FMT: static_cast<v4l2_format*>(argument)->fmt.pix.bytesperline = row_size; return 0;
            case VIDIOC_S_PARM:
                fps = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe.denominator;
                return 0;
            case VIDIOC_REQBUFS:
                static_cast<v4l2_requestbuffers*>(argument)->count = 2;
                empty_.clear();
                filled_.clear();
                return 0;
            case VIDIOC_QUERYBUF: return answer(*static_cast<v4l2_buffer*>(argument));
            case VIDIOC_QBUF: empty_.push_back(*static_cast<v4l2_buffer*>(argument)); return 0;
            case VIDIOC_DQBUF: return dequeue(*static_cast<v4l2_buffer*>(argument));
            case VIDIOC_STREAMON:
            case VIDIOC_STREAMOFF: streaming = request == VIDIOC_STREAMON; return 0;
            default: return refuse(ENOTTY);
        }
    }

    void* mmap(int, size_t size, uint32_t offset) override { return (mapped[offset] = byte_vector(size)).data(); }
    void munmap(void* address, size_t) override {
        std::erase_if(mapped, [&](const auto& entry) { return entry.second.data() == address; });
    }

    void shoot(uint8_t value, uint32_t size = frame_size, uint32_t flags = 0) {
        ASSERT_TRUE(wait_until([&] {
            const std::scoped_lock held(mutex_);
            return !empty_.empty();
        }));
        const std::scoped_lock held(mutex_);
        const uint32_t index = empty_.front().index;
        empty_.pop_front();
        std::ranges::fill(mapped.at(index * 4096), value);
        filled_.push_back({.index = index, .bytesused = size, .flags = flags});
        eventfd_write(descriptor_, 1);
    }

    std::atomic<unsigned long> failing = 0;
    std::map<uint32_t, byte_vector> mapped;
    uint32_t fps = 0;
    bool streaming = false;

private:
    static int refuse(int error) {
        errno = error;
        return -1;
    }

    int answer(v4l2_capability& about) const {
        std::strcpy(reinterpret_cast<char*>(about.card), "Fake");
        about.capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        about.device_caps = V4L2_CAP_STREAMING | (is_camera_ ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE);
        return 0;
    }

    static int answer(v4l2_fmtdesc& entry) {
        constexpr uint32_t formats[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_BGR24};
        if (entry.index >= std::size(formats)) return refuse(EINVAL);
        entry.pixelformat = formats[entry.index];
        return 0;
    }

    static int answer(v4l2_frmsizeenum& entry) {
        const bool range = entry.pixel_format == V4L2_PIX_FMT_BGR24;
        entry.type = range ? V4L2_FRMSIZE_TYPE_STEPWISE : V4L2_FRMSIZE_TYPE_DISCRETE;
        entry.stepwise = range ? v4l2_frmsize_stepwise{16, 400, 16, 16, 304, 16} : v4l2_frmsize_stepwise{6, 4};
        return entry.index == 0 ? 0 : refuse(EINVAL);
    }

    static int answer(v4l2_frmivalenum& entry) {
        entry.type = V4L2_FRMIVAL_TYPE_DISCRETE;
        entry.discrete = {1, entry.index == 0 ? 30U : 15U};
        return entry.index < 2 && entry.pixel_format == V4L2_PIX_FMT_YUYV ? 0 : refuse(EINVAL);
    }

    static int answer(v4l2_buffer& buffer) {
        buffer.length = frame_size;
        buffer.m.offset = buffer.index * 4096;
        return 0;
    }

    int dequeue(v4l2_buffer& buffer) {
        if (eventfd_t one; eventfd_read(descriptor_, &one) != 0) return -1;
        buffer = filled_.front();
        filled_.pop_front();
        return 0;
    }

    std::mutex mutex_;
    int descriptor_ = -1;
    bool is_camera_ = false;
    bool interrupt_ = false;
    std::deque<v4l2_buffer> empty_, filled_;
};

TEST_F(camera, looks_only_at_the_video_nodes_that_exist) {
    const temp_dir dev;
    for (const char* name : {"video10", "video2", "video", "videoX", "video3a", "media0", "video0"}) {
        write_file(dev / name, "");
    }
    EXPECT_THAT(os::v4l2_node_paths(dev.path()), testing::ElementsAre(dev / "video0", dev / "video2", dev / "video10"));
    EXPECT_THAT(os::v4l2_node_paths(dev / "absent"), testing::IsEmpty());
}

TEST_F(camera, lists_and_streams_through_v4l2) {
    const auto kernel = std::make_shared<fake_kernel>();
    cam_use_driver(os::v4l2_driver(kernel, patience));
    EXPECT_EQ(cam_get_counts(), 1);
    EXPECT_FALSE(cam_create(1));
    const auto dev = cam_create(0);
    std::string list = dev->info().name;
    for (const cam_format& f : dev->info().formats) {
        list += format(", %.*s %dx%d@%d", static_cast<int>(f.type.size()), f.type.data(), f.width, f.height, f.fps);
        EXPECT_FALSE(f.bottom_up);
    }
    EXPECT_EQ(list, "Fake, yuv/yuyv 6x4@30, yuv/yuyv 6x4@15, bgr/24 320x240@30, bgr/24 400x304@30");

    const cam_open_param param = seen.on(dev->info().formats[1]);
    const std::pair<unsigned long, int> failures[] = {
        {VIDIOC_REQBUFS, -3}, {VIDIOC_QBUF, -4}, {VIDIOC_S_FMT, -5}, {VIDIOC_STREAMON, -6}};
    for (const auto& [request, result] : failures) {
        kernel->failing = request;
        EXPECT_EQ(open(*dev, param), result);
        EXPECT_TRUE(kernel->mapped.empty());
    }

    kernel->failing = 0;
    ASSERT_EQ(open(*dev, param), 0);
    kernel->shoot(1);
    kernel->shoot(2, fake_kernel::frame_size - 1);
    kernel->shoot(3, fake_kernel::frame_size, V4L2_BUF_FLAG_ERROR);
    kernel->shoot(4);
    EXPECT_THAT(seen.first(2), testing::ElementsAre(byte_vector(64, 1), byte_vector(64, 4)));
    EXPECT_EQ(seen.stride(), fake_kernel::row_size);
    EXPECT_EQ(cam_ctrl(*dev, "close", nullptr), 0);
    EXPECT_EQ(std::tuple(kernel->fps, kernel->streaming, kernel->mapped.size()), std::tuple(15, false, 0));
}

TEST_F(camera, reports_a_v4l2_device_that_falls_silent_or_is_unplugged) {
    const auto kernel = std::make_shared<fake_kernel>();
    std::atomic<int> frames = 0, silences = 0, errors = 0;
    std::string error;
    const auto device = os::v4l2_driver(kernel, 20ms)->open(0, error);
    const auto on_failure = [&](std::string_view, bool for_good) { ++(for_good ? errors : silences); };
    ASSERT_EQ(device->start(0, {[&](byte_span, uint32_t) { ++frames; }, on_failure}, error), 0);
    EXPECT_TRUE(wait_until([&] { return silences == 1; }));
    kernel->shoot(1);
    EXPECT_TRUE(wait_until([&] { return frames == 1 && silences == 2; }));

    kernel->failing = VIDIOC_DQBUF;
    kernel->shoot(2);
    EXPECT_TRUE(wait_until([&] { return errors == 1; }));
}

}  // namespace
}  // namespace jme

// Finding Video4Linux cameras, and streaming from them through mapped buffers.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "jcore/sys/file.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"
#include "platforms/linux/v4l2.h"

namespace jme::os {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t buffer_count = 4;

enum start_result {
    started = 0,
    no_device = -2,
    no_buffers = -3,
    no_mapping = -4,
    mode_refused = -5,
    not_running = -6
};

std::string failure_of(const char* call) {
    return format("%s with err[%s]", call, sys_error_text().c_str());
}

/// One run of a camera. Closing the node is what releases the device's buffers for the next.
class capture {
public:
    capture(v4l2_system& system, const std::string& path, camera_listener listener, milliseconds silence_limit)
        : system_(system), listener_(std::move(listener)), silence_limit_(silence_limit), node_(system, path) {}

    ~capture() {
        if (thread_) {
            eventfd_write(stop_, 1);
            thread_.join();
            switch_stream(VIDIOC_STREAMOFF);
        }
        if (stop_ >= 0) ::close(stop_);
        for (const std::span<uint8_t> buffer : buffers_) system_.munmap(buffer.data(), buffer.size());
    }

    start_result start(const v4l2_mode& mode, std::string& error) {
        const auto fail = [&](start_result result, const char* call) {
            error = failure_of(call);
            return result;
        };
        if (!node_) return fail(no_device, "open");
        if (!select(mode)) return fail(mode_refused, "VIDIOC_S_FMT");

        v4l2_requestbuffers request{
            .count = buffer_count, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
        if (!node_.control(VIDIOC_REQBUFS, request) || request.count == 0) return fail(no_buffers, "VIDIOC_REQBUFS");
        for (uint32_t i = 0; i < request.count; ++i) {
            if (!map_and_queue(i)) return fail(no_mapping, "mmap");
        }
        if (!switch_stream(VIDIOC_STREAMON)) return fail(not_running, "VIDIOC_STREAMON");

        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ >= 0) thread_ = jthread_create([this] { run(); });
        return thread_ ? started : fail(not_running, "jthread_create");
    }

private:
    static v4l2_buffer buffer_record(uint32_t index = 0) {
        return {.index = index, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
    }

    bool switch_stream(unsigned long request) const {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return node_.control(request, type);
    }

    bool select(const v4l2_mode& mode) {
        v4l2_format wanted{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
        wanted.fmt.pix = {.width = mode.width, .height = mode.height, .pixelformat = mode.fourcc};
        if (!node_.control(VIDIOC_S_FMT, wanted)) return false;

        // A driver does not refuse a format: it answers with another.
        const v4l2_pix_format& given = wanted.fmt.pix;
        if (given.width != mode.width || given.height != mode.height || given.pixelformat != mode.fourcc) {
            errno = EINVAL;
            return false;
        }
        row_size_ = given.bytesperline;

        // A device that cannot set its rate is still of use at its own.
        v4l2_streamparm timing{.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
        timing.parm.capture.timeperframe = mode.interval;
        node_.control(VIDIOC_S_PARM, timing);
        return true;
    }

    bool map_and_queue(uint32_t index) {
        v4l2_buffer buffer = buffer_record(index);
        if (!node_.control(VIDIOC_QUERYBUF, buffer)) return false;
        void* const address = system_.mmap(node_.descriptor(), buffer.length, buffer.m.offset);
        if (address == MAP_FAILED) return false;
        buffers_.emplace_back(static_cast<uint8_t*>(address), buffer.length);
        return node_.control(VIDIOC_QBUF, buffer);
    }

    /// A silent device is reported once and waited for; a failed one ends the thread.
    void run() {
        for (bool silent = false;;) {
            pollfd watched[] = {{stop_, POLLIN, 0}, {node_.descriptor(), POLLIN, 0}};
            const int ready =
                ::poll(watched, std::size(watched), silent ? -1 : static_cast<int>(silence_limit_.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return listener_.on_failure(failure_of("poll"), true);
            if (watched[0].revents != 0) return;

            silent = ready == 0;
            if (silent) {
                listener_.on_failure("the device delivers no frames", false);
            } else if (watched[1].revents != POLLIN) {
                return listener_.on_failure("the device is gone", true);
            } else if (!deliver()) {
                return listener_.on_failure(failure_of("taking a frame"), true);
            }
        }
    }

    bool deliver() {
        v4l2_buffer buffer = buffer_record();
        if (!node_.control(VIDIOC_DQBUF, buffer)) return errno == EAGAIN;
        if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
            const std::span<const uint8_t> bytes = buffers_[buffer.index];
            listener_.on_frame(bytes.first(std::min<size_t>(buffer.bytesused, bytes.size())), row_size_);
        }
        return node_.control(VIDIOC_QBUF, buffer);
    }

    v4l2_system& system_;
    const camera_listener listener_;
    const milliseconds silence_limit_;
    v4l2_node node_;
    std::vector<std::span<uint8_t>> buffers_;
    uint32_t row_size_ = 0;
    int stop_ = -1;
    jthread thread_;
};

struct device_entry {
    std::string path;
    std::string name;
};

class v4l2_camera final : public camera {
public:
    v4l2_camera(std::shared_ptr<v4l2_system> system, device_entry device, milliseconds silence_limit)
        : system_(std::move(system)),
          device_(std::move(device)),
          modes_(v4l2_list_modes(v4l2_node(*system_, device_.path))),
          silence_limit_(silence_limit) {}

    std::string name() const override { return device_.name; }

    std::vector<camera_mode> modes() const override {
        std::vector<camera_mode> portable(modes_.size());
        std::ranges::transform(modes_, portable.begin(), &v4l2_mode::portable);
        return portable;
    }

    int start(size_t mode, camera_listener listener, std::string& error) override {
        capture_.emplace(*system_, device_.path, std::move(listener), silence_limit_);
        const start_result result = capture_->start(modes_.at(mode), error);
        if (result != started) stop();
        return result;
    }

    void stop() override { capture_.reset(); }

private:
    const std::shared_ptr<v4l2_system> system_;
    const device_entry device_;
    const std::vector<v4l2_mode> modes_;
    const milliseconds silence_limit_;
    std::optional<capture> capture_;
};

class driver final : public camera_driver {
public:
    driver(std::shared_ptr<v4l2_system> system, milliseconds silence_limit)
        : system_(std::move(system)), silence_limit_(silence_limit) {}

    size_t count() override { return cameras().size(); }

    std::unique_ptr<camera> open(size_t index, std::string& error) override {
        const std::vector<device_entry> found = cameras();
        if (index < found.size()) return std::make_unique<v4l2_camera>(system_, found[index], silence_limit_);
        error = format("an index beyond the %zu cameras", found.size());
        return nullptr;
    }

private:
    /// Not every node is a camera: most have a second one for metadata.
    std::vector<device_entry> cameras() const {
        constexpr uint32_t needed = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        std::vector<device_entry> found;
        for (const std::string& path : system_->device_paths()) {
            const v4l2_node node(*system_, path);
            v4l2_capability about{};
            if (!node || !node.control(VIDIOC_QUERYCAP, about)) continue;
            const uint32_t abilities =
                about.capabilities & V4L2_CAP_DEVICE_CAPS ? about.device_caps : about.capabilities;
            const auto* const card = reinterpret_cast<const char*>(about.card);
            if ((abilities & needed) == needed) found.push_back({path, {card, strnlen(card, sizeof about.card)}});
        }
        return found;
    }

    const std::shared_ptr<v4l2_system> system_;
    const milliseconds silence_limit_;
};

class kernel final : public v4l2_system {
public:
    std::vector<std::string> device_paths() override { return v4l2_node_paths("/dev"); }
    int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
    int ioctl(int descriptor, unsigned long request, void* argument) override {
        return ::ioctl(descriptor, request, argument);
    }
    void* mmap(int descriptor, size_t size, uint32_t offset) override {
        return ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, offset);
    }
    void munmap(void* address, size_t size) override { ::munmap(address, size); }
};

}  // namespace

std::shared_ptr<camera_driver> v4l2_driver(std::shared_ptr<v4l2_system> system, milliseconds silence_limit) {
    return std::make_shared<driver>(std::move(system), silence_limit);
}

std::shared_ptr<camera_driver> system_camera_driver() {
    // Some cameras take seconds to find their exposure.
    return v4l2_driver(std::make_shared<kernel>(), std::chrono::seconds(5));
}

std::vector<std::string> v4l2_node_paths(const std::filesystem::path& directory) {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(directory, failure)) {
        const std::string name = entry.path().filename().string();
        constexpr std::string_view prefix = "video";
        const std::string_view digits = std::string_view(name).substr(std::min(name.size(), prefix.size()));
        int number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (name.starts_with(prefix) && !digits.empty() && error == std::errc() &&
            end == digits.data() + digits.size()) {
            nodes.emplace_back(number, entry.path().string());
        }
    }
    std::ranges::sort(nodes);
    std::vector<std::string> paths;
    for (auto& [number, path] : nodes) paths.push_back(std::move(path));
    return paths;
}

}  // namespace jme::os

// The virtual camera.
#include <algorithm>
#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/jthread.h"
#include "platforms/api/file.h"
#include "platforms/virtual/devices.h"
#include "platforms/virtual/file_formats.h"
#include "platforms/virtual/pacer.h"

JME_LOG_TAG("platforms.virtual.camera");

namespace jme {
namespace {

using os::camera_mode;
using os::camera_pixels;

/// Fills a 4:2:0 frame with the next picture; false when there is none.
using frame_source = std::function<bool(std::span<uint8_t> frame)>;

struct camera_model {
    std::string name;
    std::vector<camera_mode> modes;
    std::function<frame_source(const camera_mode& mode)> open;
};

/// Colour bars that drift to the left, over a grey ramp that drifts to the right.
class test_pattern {
public:
    explicit test_pattern(const camera_mode& mode) : width_(mode.width), height_(mode.height) {}

    bool operator()(std::span<uint8_t> frame) {
        uint8_t* const u = draw_plane(frame.data(), 0, width_, height_);
        uint8_t* const v = draw_plane(u, 1, width_ / 2, height_ / 2);
        draw_plane(v, 2, width_ / 2, height_ / 2);
        step_ = (step_ + 1) % steps_per_round;
        return true;
    }

private:
    static constexpr int steps_per_round = 160;
    static constexpr uint8_t bars[8][3] = {{191, 128, 128}, {169, 32, 144}, {134, 160, 32}, {112, 65, 48},
                                           {79, 191, 208},  {57, 96, 224},  {22, 224, 112}, {0, 128, 128}};

    /// Returns the end of the plane.
    uint8_t* draw_plane(uint8_t* plane, size_t component, int width, int height) const {
        const int shift = width * step_ / steps_per_round;
        const int bar_rows = height * 2 / 3;
        uint8_t* const ramp = plane + bar_rows * width;
        for (int x = 0; x < width; ++x) {
            plane[x] = bars[(x + shift) % width * 8 / width][component];
            ramp[x] = component == 0 ? static_cast<uint8_t>((x + width - shift) % width * 256 / width) : 128;
        }
        for (int y = 1; y < height; ++y) {
            if (y != bar_rows) std::copy_n(plane + (y - 1) * width, width, plane + y * width);
        }
        return plane + height * width;
    }

    int width_;
    int height_;
    int step_ = 0;
};

/// Reads a frame at a time: these files are large.
class y4m_reader {
public:
    static std::optional<y4m_reader> open(const std::string& name) {
        y4m_reader reader;
        reader.file_ = std::make_shared<os::file>(name, os::open_mode::read);
        const auto header = *reader.file_ ? y4m_parse_header(reader.peek()) : std::nullopt;
        if (!header) return std::nullopt;
        reader.header_ = *header;
        reader.position_ = header->size;
        byte_vector first(header->frame_size());
        return y4m_reader(reader).read(first) ? std::optional(reader) : std::nullopt;
    }

    camera_mode mode() const { return {camera_pixels::i420, header_.width, header_.height, header_.frame_interval}; }

    bool operator()(std::span<uint8_t> frame) {
        if (read(frame)) return true;
        position_ = header_.size;
        return read(frame);
    }

private:
    byte_span peek() { return byte_span(line_).first(file_->read_at(position_, line_).value_or(0)); }

    bool read(std::span<uint8_t> frame) {
        const std::optional<size_t> line_size = y4m_parse_frame_header(peek());
        if (!line_size || file_->read_at(position_ + *line_size, frame) != frame.size()) return false;
        position_ += *line_size + frame.size();
        return true;
    }

    std::shared_ptr<const os::file> file_;
    y4m_header header_;
    uint64_t position_ = 0;
    std::array<uint8_t, 1024> line_{};
};

/// One run of a camera.
class frame_clock {
public:
    frame_clock(const camera_mode& mode, frame_source source, os::camera_listener listener)
        : interval_(100 * mode.frame_interval),
          frame_(static_cast<size_t>(mode.width * mode.height * 3 / 2)),
          source_(std::move(source)),
          listener_(std::move(listener)),
          thread_(jthread_create([this] { run(); })) {}

    ~frame_clock() { pacer_.stop(); }

private:
    /// After a slow listener the next frame comes at once, but the lost time is not made up.
    void run() {
        for (auto due = pacer::clock::now(); pacer_.sleep_until(due);) {
            if (!source_(frame_)) return listener_.on_failure("the file can no longer be read", true);
            listener_.on_frame(frame_, 0);
            due = std::max(due + interval_, pacer::clock::now());
        }
    }

    const std::chrono::nanoseconds interval_;
    byte_vector frame_;
    const frame_source source_;
    const os::camera_listener listener_;
    pacer pacer_;
    jthread thread_;
};

class paced_camera final : public os::camera {
public:
    explicit paced_camera(camera_model model) : model_(std::move(model)) {}

    std::string name() const override { return model_.name; }
    std::vector<camera_mode> modes() const override { return model_.modes; }

    int start(size_t mode, os::camera_listener listener, std::string&) override {
        const camera_mode& chosen = model_.modes.at(mode);
        clock_.emplace(chosen, model_.open(chosen), std::move(listener));
        return 0;
    }

    void stop() override { clock_.reset(); }

private:
    const camera_model model_;
    std::optional<frame_clock> clock_;
};

class single_camera_driver final : public os::camera_driver {
public:
    explicit single_camera_driver(camera_model model) : model_(std::move(model)) {}

    size_t count() override { return 1; }

    std::unique_ptr<os::camera> open(size_t index, std::string& error) override {
        if (index == 0) return std::make_unique<paced_camera>(model_);
        error = "an index beyond the one camera";
        return nullptr;
    }

private:
    const camera_model model_;
};

camera_model pattern_model() {
    constexpr std::pair<int32_t, int32_t> sizes[] = {{160, 120}, {320, 180},  {320, 240},  {640, 360},
                                                     {640, 480}, {1280, 720}, {1920, 1080}};
    camera_model model{"pattern", {}, [](const camera_mode& mode) { return test_pattern(mode); }};
    for (const auto& [width, height] : sizes) {
        model.modes.push_back({camera_pixels::i420, width, height, camera_mode::one_second / 30});
    }
    return model;
}

}  // namespace

std::shared_ptr<os::camera_driver> virtual_camera(const std::string& source) {
    if (source == "pattern") return std::make_shared<single_camera_driver>(pattern_model());

    const std::optional<y4m_reader> reader = y4m_reader::open(source);
    if (!reader) {
        JME_ERR("virtual_camera(%s) failed: not a readable Y4M file of even-sized 4:2:0 pictures.", source.c_str());
        return nullptr;
    }
    return std::make_shared<single_camera_driver>(
        camera_model{source, {reader->mode()}, [reader](const camera_mode&) { return *reader; }});
}

}  // namespace jme

// One x264 encoder, set up for live streams: a constant rate and no B pictures, so pictures come out in the order they
// went in, none held back. Used by one thread at a time. The library's messages go to our log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jcore/container/bytes.h"
#include "jscale/picture.h"

struct x264_t;

namespace jme {

struct h264_encoder_settings {
    std::string preset = "veryfast";
    std::string tune = "zerolatency";
    int32_t kbps = 300;
    /// The most that the rate may be set to, and what the stream's level allows for with its size and `fps`.
    int32_t max_kbps = 2048;
    int32_t fps = 15;  ///< what the stream states, and what its level follows
    int32_t width = 640;
    int32_t height = 360;
    bool sliced_threads = false;
};

/// How many pictures a second come, measured over windows of a second or more. A gap of more than a second, or a time
/// that goes back, begins a new window: a paused source does not come slower.
class picture_rate_meter {
public:
    /// The rate of a window that has just ended.
    std::optional<double> add(uint32_t time_stamp);

private:
    static constexpr int32_t window_ms = 1000;
    static constexpr int32_t longest_step_ms = 1000;

    std::optional<uint32_t> window_start_, last_time_;
    int32_t steps_ = 0;
};

/// The lowest level, as `level_idc`, whose limits hold pictures of that size at that rate, coded at up to `kbps`
/// (1,000 bit/s), with `references` pictures kept for reference; `high_profile` allows a quarter more bit rate. 52 when
/// none does.
int h264_level_for(int32_t width, int32_t height, int32_t fps, int32_t kbps, int references, bool high_profile);

/// What one call gave. It views the encoder's memory, until the next call.
struct h264_encoder_output {
    byte_span annex_b;
    std::span<const byte_span> units;  ///< the same without start codes; none while a picture is held back
    bool is_idr = false;
};

class h264_encoder {
public:
    /// Null for an odd size, a number that is not positive, or an unknown preset or tune.
    static std::unique_ptr<h264_encoder> open(const h264_encoder_settings& settings);

    /// Begins with the SPS and the PPS.
    std::optional<h264_encoder_output> headers();

    /// The picture is "yuv/420p" of the encoder's size; its time is in milliseconds, and it may wrap.
    std::optional<h264_encoder_output> encode(const scale_source& picture, uint32_t time_stamp, bool force_idr);

    /// From the next picture on; the rate that leaves, whether the pictures come at the encoder's rate or not. No more
    /// than `max_kbps`.
    bool set_rate(int32_t kbps);

    int32_t rate() const { return kbps_; }
    int level() const { return level_; }

private:
    struct closer {
        void operator()(x264_t* encoder) const;
    };

    h264_encoder(const h264_encoder_settings& settings, int32_t kbps, int level)
        : fps_(settings.fps), max_kbps_(settings.max_kbps), kbps_(kbps), level_(level) {}

    void follow_rate(uint32_t time_stamp);
    bool reconfigure(int32_t kbps, double pace);

    std::unique_ptr<x264_t, closer> encoder_;
    const int32_t fps_;
    const int32_t max_kbps_;
    int32_t kbps_;
    const int level_;
    /// A camera that gives fewer pictures than it states would space key pictures out as much, were they counted.
    std::optional<uint32_t> last_key_time_, last_time_;
    /// How many pictures at the encoder's rate each that comes stands for. The library shares the bit rate out over
    /// its own rate, so it is given this much more, or less.
    double pace_ = 1;
    picture_rate_meter meter_;
    int64_t pictures_ = 0;
    std::vector<byte_span> units_;
};

}  // namespace jme

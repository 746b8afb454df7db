#include "fh264/h264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <x264.h>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("media.channels.fh264.h264_encoder");

namespace jme {
namespace {

constexpr int64_t max_seconds_between_keys = 10;
constexpr int32_t max_ms_between_keys = max_seconds_between_keys * 1000;
constexpr int32_t max_side = 16384;

/// A source may come at a quarter of the encoder's rate, or four times it, and still get its bit rate.
constexpr double slowest_pace = 0.25, fastest_pace = 4;
/// A camera at its very rate measures a picture more or less in a window now and then.
constexpr double pace_tolerance = 0.15;

/// The library tests nearly the same, but leaks memory whenever it refuses.
bool is_usable(const h264_encoder_settings& settings) {
    const auto is_side = [](int32_t side) { return side > 0 && side <= max_side && side % 2 == 0; };
    return is_side(settings.width) && is_side(settings.height) && settings.kbps > 0 && settings.fps > 0 &&
           settings.max_kbps > 0;
}

/// The limits of each level: macroblocks a second and in a picture, kbit/s, macroblocks of stored pictures.
struct level_limits {
    int idc;
    int64_t macroblocks_per_second;
    int64_t frame_macroblocks;
    int64_t kbps;
    int64_t stored_macroblocks;
};

constexpr level_limits levels[] = {
    {10, 1'485, 99, 64, 396},
    {11, 3'000, 396, 192, 900},
    {12, 6'000, 396, 384, 2'376},
    {13, 11'880, 396, 768, 2'376},
    {20, 11'880, 396, 2'000, 2'376},
    {21, 19'800, 792, 4'000, 4'752},
    {22, 20'250, 1'620, 4'000, 8'100},
    {30, 40'500, 1'620, 10'000, 8'100},
    {31, 108'000, 3'600, 14'000, 18'000},
    {32, 216'000, 5'120, 20'000, 20'480},
    {40, 245'760, 8'192, 20'000, 32'768},
    {41, 245'760, 8'192, 50'000, 32'768},
    {42, 522'240, 8'704, 50'000, 34'816},
    {50, 589'824, 22'080, 135'000, 110'400},
    {51, 983'040, 36'864, 240'000, 184'320},
    {52, 2'073'600, 36'864, 240'000, 184'320},
};

JME_PRINTF_FORMAT(3, 0) void log_library_message(void*, int level, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (level <= X264_LOG_ERROR) {
        JME_ERR("x264: %.*s", JME_SV(line));
    } else {
        JME_TRACE("x264: %.*s", JME_SV(line));
    }
}

/// The library changes the rate of a running encoder only within the buffer's maximum, so that moves along.
void set_rate_control(x264_param_t& params, int32_t kbps) {
    params.rc.i_rc_method = X264_RC_ABR;
    params.rc.i_bitrate = params.rc.i_vbv_max_bitrate = params.rc.i_vbv_buffer_size = kbps;
}

/// The library lays the units of one call out back to back.
h264_encoder_output describe(std::span<const x264_nal_t> nals, std::vector<byte_span>& units) {
    units.clear();
    size_t size = 0;
    for (const x264_nal_t& nal : nals) {
        units.push_back(byte_span(nal.p_payload, nal.i_payload).subspan(nal.b_long_startcode ? 4 : 3));
        size += nal.i_payload;
    }
    return {.annex_b = {nals.empty() ? nullptr : nals[0].p_payload, size}, .units = units};
}

}  // namespace

int h264_level_for(int32_t width, int32_t height, int32_t fps, int32_t kbps, int references, bool high_profile) {
    const int64_t across = (width + 15) / 16, down = (height + 15) / 16, frame = across * down;
    for (const level_limits& level : levels) {
        // Neither side may be longer than a square picture of the level's size would allow, by eight times.
        const auto fits_side = [&](int64_t side) { return side * side <= level.frame_macroblocks * 8; };
        const int64_t bit_rate = high_profile ? level.kbps * 5 / 4 : level.kbps;
        if (frame <= level.frame_macroblocks && fits_side(across) && fits_side(down) &&
            frame * fps <= level.macroblocks_per_second && kbps <= bit_rate &&
            frame * std::max(references, 1) <= level.stored_macroblocks) {
            return level.idc;
        }
    }
    return std::end(levels)[-1].idc;
}

std::optional<double> picture_rate_meter::add(uint32_t time_stamp) {
    const bool goes_on =
        last_time_ && tick_diff(time_stamp, *last_time_) >= 0 && tick_diff(time_stamp, *last_time_) <= longest_step_ms;
    last_time_ = time_stamp;
    if (!goes_on) {
        window_start_ = time_stamp;
        steps_ = 0;
        return std::nullopt;
    }
    ++steps_;
    const int32_t elapsed = tick_diff(time_stamp, *window_start_);
    if (elapsed < window_ms) return std::nullopt;
    const double rate = steps_ * 1000.0 / elapsed;
    window_start_ = time_stamp;
    steps_ = 0;
    return rate;
}

void h264_encoder::closer::operator()(x264_t* encoder) const {
    x264_encoder_close(encoder);
}

std::unique_ptr<h264_encoder> h264_encoder::open(const h264_encoder_settings& settings) {
    if (!is_usable(settings)) return nullptr;
    x264_param_t params;
    if (x264_param_default_preset(&params, settings.preset.c_str(), settings.tune.c_str()) != 0) return nullptr;
    params.pf_log = log_library_message;
    params.i_log_level = X264_LOG_WARNING;
    params.i_width = settings.width;
    params.i_height = settings.height;
    params.i_fps_num = settings.fps;
    params.i_fps_den = 1;
    params.i_keyint_max = static_cast<int>(std::min<int64_t>(settings.fps * max_seconds_between_keys, INT32_MAX));
    params.b_intra_refresh = 0;
    params.i_bframe = 0;
    params.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    // Threads that are not sliced each work on a picture of their own, and every one delays the stream by a picture.
    params.b_sliced_threads = settings.sliced_threads;
    params.i_threads = settings.sliced_threads ? X264_THREADS_AUTO : 1;
    // The library would choose the level for the rate that the stream starts at, which a sender may raise.
    params.i_level_idc = h264_level_for(settings.width, settings.height, settings.fps, settings.max_kbps,
                                        params.i_frame_reference, params.analyse.b_transform_8x8 != 0);
    const int32_t kbps = std::min(settings.kbps, settings.max_kbps);
    set_rate_control(params, kbps);

    auto encoder = std::unique_ptr<h264_encoder>(new h264_encoder(settings, kbps, params.i_level_idc));
    encoder->encoder_.reset(x264_encoder_open(&params));
    return encoder->encoder_ ? std::move(encoder) : nullptr;
}

std::optional<h264_encoder_output> h264_encoder::headers() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_.get(), &nals, &count) < 0) return std::nullopt;
    return describe({nals, static_cast<size_t>(count)}, units_);
}

std::optional<h264_encoder_output> h264_encoder::encode(const scale_source& picture, uint32_t time_stamp,
                                                        bool force_idr) {
    follow_rate(time_stamp);
    // Time that goes back, as a paused source's may, counts from there. A key picture comes rather half a picture
    // early than half a one late, by the step that the pictures took last.
    if (last_key_time_ && tick_diff(time_stamp, *last_key_time_) < 0) last_key_time_ = time_stamp;
    const int32_t step = last_time_ ? std::clamp(tick_diff(time_stamp, *last_time_), 0, max_ms_between_keys) : 0;
    last_time_ = time_stamp;
    const bool key_is_due = last_key_time_ && tick_diff(time_stamp, *last_key_time_) + step / 2 >= max_ms_between_keys;
    x264_picture_t in;
    x264_picture_init(&in);
    in.i_type = force_idr || key_is_due ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // In units of 1/fps, and rate control takes each picture to last that long. Were it to read the durations from
    // the times, the library would hold every picture back until the next one came.
    in.i_pts = pictures_++;
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < in.img.i_plane; ++i) {
        in.img.plane[i] = const_cast<uint8_t*>(picture.planes[i].plane);  // only read
        in.img.i_stride[i] = picture.planes[i].stride;
    }

    x264_picture_t out;
    x264_picture_init(&out);
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(encoder_.get(), &nals, &count, &in, &out) < 0) return std::nullopt;
    auto output = describe({nals, static_cast<size_t>(count)}, units_);
    output.is_idr = out.i_type == X264_TYPE_IDR;
    if (output.is_idr) last_key_time_ = time_stamp;
    return output;
}

bool h264_encoder::set_rate(int32_t kbps) {
    return reconfigure(std::min(kbps, max_kbps_), pace_);
}

void h264_encoder::follow_rate(uint32_t time_stamp) {
    const std::optional<double> rate = meter_.add(time_stamp);
    if (!rate) return;
    const double pace = std::clamp(fps_ / *rate, slowest_pace, fastest_pace);
    if (std::abs(pace / pace_ - 1) <= pace_tolerance || reconfigure(kbps_, pace)) return;
    JME_ERR("h264_encoder::follow_rate(%.1f fps) x264_encoder_reconfig() for rate change failed.", *rate);
}

/// A change that the library refuses leaves the encoder as it was.
bool h264_encoder::reconfigure(int32_t kbps, double pace) {
    x264_param_t params;
    x264_encoder_parameters(encoder_.get(), &params);
    set_rate_control(params, static_cast<int32_t>(std::clamp<double>(std::round(kbps * pace), 1, INT32_MAX)));
    if (x264_encoder_reconfig(encoder_.get(), &params) != 0) return false;
    kbps_ = kbps;
    pace_ = pace;
    return true;
}

}  // namespace jme

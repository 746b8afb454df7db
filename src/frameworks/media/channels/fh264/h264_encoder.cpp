#include "fh264/h264_encoder.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <x264.h>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.fh264.h264_encoder");

namespace jme {
namespace {

constexpr int64_t max_seconds_between_keys = 10;
constexpr int32_t max_side = 16384;

/// The library tests nearly the same, but leaks memory whenever it refuses.
bool is_usable(const h264_encoder_settings& settings) {
    const auto is_side = [](int32_t side) { return side > 0 && side <= max_side && side % 2 == 0; };
    return is_side(settings.width) && is_side(settings.height) && settings.kbps > 0 && settings.fps > 0;
}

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
    params.i_keyint_max = static_cast<int>(std::min<int64_t>(settings.fps * max_seconds_between_keys, INT32_MAX));
    params.b_intra_refresh = 0;
    params.i_bframe = 0;
    params.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    // Threads that are not sliced each work on a picture of their own, and every one delays the stream by a picture.
    params.b_sliced_threads = settings.sliced_threads;
    params.i_threads = settings.sliced_threads ? X264_THREADS_AUTO : 1;
    set_rate_control(params, settings.kbps);

    auto encoder = std::make_unique<h264_encoder>();
    encoder->encoder_.reset(x264_encoder_open(&params));
    return encoder->encoder_ ? std::move(encoder) : nullptr;
}

std::optional<h264_encoder_output> h264_encoder::headers() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_.get(), &nals, &count) < 0) return std::nullopt;
    return describe({nals, static_cast<size_t>(count)}, units_);
}

std::optional<h264_encoder_output> h264_encoder::encode(const scale_source& picture, bool force_idr) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Rate control reads a picture's duration from this, in units of 1/fps.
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
    return output;
}

bool h264_encoder::set_rate(int32_t kbps) {
    x264_param_t params;
    x264_encoder_parameters(encoder_.get(), &params);
    set_rate_control(params, kbps);
    return x264_encoder_reconfig(encoder_.get(), &params) == 0;
}

}  // namespace jme

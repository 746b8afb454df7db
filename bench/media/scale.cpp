// The scaler's two busiest conversions beside libswscale, and its packed RGB pictures and quarter turns beside libyuv,
// on one thread.
#include "jscale/scale.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/rotate.h>

#include <algorithm>
#include <memory>
#include <random>

#include "bench/support/measure.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

constexpr int pictures = 50;

double milliseconds_each(const std::function<void()>& convert) {
    const auto batch = [&] {
        for (int i = 0; i < pictures; ++i) convert();
    };
    return bench::best_cpu_seconds(batch, 10) * 1000 / pictures;
}

void compare(const char* what, const scale_source& from, const scale_picture& to, AVPixelFormat their_type) {
    scale_ctx ours;
    ours.src = from;
    ours.dst = to;
    scale_init(ours);

    const std::unique_ptr<SwsContext, void (*)(SwsContext*)> theirs(
        sws_getContext(from.rect.width, from.rect.height, AV_PIX_FMT_YUV420P, to.rect.width, to.rect.height, their_type,
                       SWS_BILINEAR, nullptr, nullptr, nullptr),
        sws_freeContext);
    const uint8_t* in[4];
    uint8_t* out[4];
    int in_strides[4], out_strides[4];
    for (size_t i = 0; i < 4; ++i) {
        in[i] = from.planes[i].plane;
        in_strides[i] = from.planes[i].stride;
        out[i] = to.planes[i].plane;
        out_strides[i] = to.planes[i].stride;
    }
    const auto run_theirs = [&] { sws_scale(theirs.get(), in, in_strides, 0, from.rect.height, out, out_strides); };
    bench::report({what, "ms", milliseconds_each([&] { scale_transform(ours); }), "libswscale",
                   milliseconds_each(run_theirs), "<= 2"});
}

scale_ctx prepared(const scale_source& from, const scale_picture& to) {
    scale_ctx ours;
    ours.src = from;
    ours.dst = to;
    scale_init(ours);
    return ours;
}

/// libyuv names packed pixels by their bytes in a 32-bit number, lowest last: its ARGB is our bgra/32, its RGB24 our
/// bgr/24.
void compare_packed(const uint8_t* picture, uint8_t* out) {
    constexpr int width = 1920, height = 1080, pixels = width * height;
    const scale_source planar = yuv420p_picture(picture, width, height);
    const auto to_packed = [&](const char* what, const char* type, decltype(&libyuv::I420ToARGB) theirs) {
        scale_ctx ours = prepared(planar, scale_picture{type, 1, {{{width * 4, out}}}, planar.rect});
        const auto run_theirs = [&] {
            theirs(picture, width, picture + pixels, width / 2, picture + pixels * 5 / 4, width / 2, out, width * 4,
                   width, height);
        };
        bench::report({what, "ms", milliseconds_each([&] { scale_transform(ours); }), "libyuv",
                       milliseconds_each(run_theirs), "<= 1.3"});
    };
    to_packed("scale: 1080p yuv/420p to bgra/32", picture_type::bgra32, libyuv::I420ToARGB);
    to_packed("scale: 1080p yuv/420p to rgba/32", picture_type::rgba32, libyuv::I420ToABGR);

    scale_ctx ours =
        prepared({picture_type::bgr24, 1, {{{width * 3, picture}}}, planar.rect}, yuv420p_picture(out, width, height));
    const auto run_theirs = [&] {
        libyuv::RGB24ToI420(picture, width * 3, out, width, out + pixels, width / 2, out + pixels * 5 / 4, width / 2,
                            width, height);
    };
    bench::report({"scale: 1080p bgr/24 to yuv/420p", "ms", milliseconds_each([&] { scale_transform(ours); }), "libyuv",
                   milliseconds_each(run_theirs), "<= 1.3"});
}

/// Packed 4:2:2 camera pictures, which libyuv calls YUY2 and UYVY, to the engine's planar one.
void compare_422(const uint8_t* picture, uint8_t* out) {
    constexpr int width = 1920, height = 1080, pixels = width * height;
    const scale_picture planar = yuv420p_picture(out, width, height);
    const auto from_422 = [&](const char* what, const char* type, decltype(&libyuv::YUY2ToI420) theirs) {
        scale_ctx ours = prepared({type, 1, {{{width * 2, picture}}}, planar.rect}, planar);
        const auto run_theirs = [&] {
            theirs(picture, width * 2, out, width, out + pixels, width / 2, out + pixels * 5 / 4, width / 2, width,
                   height);
        };
        bench::report({what, "ms", milliseconds_each([&] { scale_transform(ours); }), "libyuv",
                       milliseconds_each(run_theirs), "<= 1.3"});
    };
    from_422("scale: 1080p yuv/yuyv to yuv/420p", picture_type::yuyv, libyuv::YUY2ToI420);
    from_422("scale: 1080p yuv/uyvy to yuv/420p", picture_type::uyvy, libyuv::UYVYToI420);
}

/// A camera's semi-planar picture, turned into the engine's planar one. Ours has V first, as NV21 has; libyuv takes
/// U first, so its U and V planes change places.
void compare_turn(int degrees, const uint8_t* picture, uint8_t* out) {
    constexpr int width = 1920, height = 1080;
    const bool quarter = degrees % 180 != 0;
    const int out_width = quarter ? height : width, out_height = quarter ? width : height;
    scale_ctx ours;
    ours.src = {
        picture_type::yuv420sp, 2, {{{width, picture}, {width, picture + width * height}}}, {0, 0, width, height}};
    ours.dst = yuv420p_picture(out, out_width, out_height);
    ours.radians = degrees;
    scale_init(ours);

    const scale_picture& to = ours.dst;
    const auto run_theirs = [&] {
        libyuv::NV12ToI420Rotate(picture, width, picture + width * height, width, to.planes[0].plane, out_width,
                                 to.planes[2].plane, out_width / 2, to.planes[1].plane, out_width / 2, width, height,
                                 static_cast<libyuv::RotationMode>(degrees));
    };
    bench::report({format("scale: 1080p yuv/420sp turned by %d degrees", degrees), "ms",
                   milliseconds_each([&] { scale_transform(ours); }), "libyuv", milliseconds_each(run_theirs), "<= 2"});
}

}  // namespace
}  // namespace jme

int main() {
    using namespace jme;
    // libswscale may go a little beyond the end of a picture.
    constexpr size_t room = 1920 * 1080 * 4;
    std::vector<uint8_t> in(room), out(room);
    std::ranges::generate(in, std::minstd_rand());
    const scale_source from = yuv420p_picture(in.data(), 1920, 1080);

    compare("scale: 1080p yuv/420p to bgr/24", from, {picture_type::bgr24, 1, {{{1920 * 3, out.data()}}}, from.rect},
            AV_PIX_FMT_BGR24);
    compare("scale: 1080p to 720p", from, yuv420p_picture(out.data(), 1280, 720), AV_PIX_FMT_YUV420P);
    compare_packed(in.data(), out.data());
    compare_422(in.data(), out.data());
    for (const int degrees : {90, 180, 270}) compare_turn(degrees, in.data(), out.data());
}

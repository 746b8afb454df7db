/*
 * Picks a conversion from a fixed table and runs it. `scale_init` stores a pointer to the first
 * entry whose two types and geometry suit the context, and `scale_transform` needs that pointer.
 * Since the owner may change the pictures in between, each transform checks planes, rectangles and
 * angle again before it turns both pictures into sample grids for the kernel, which checks nothing
 * itself.
 */
#include "jscale/scale.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jscale.scale");

namespace jme {
namespace scale {

/// Where the samples of one component lie; `step` is 0 for one that a layout lacks.
struct component {
    uint8_t plane = 0;
    uint8_t offset = 0;
    uint8_t step = 0;
};

// Components stand in the order Y, U, V whatever their order in memory, which lets one kernel
// serve several layouts.
struct layout {
    std::string_view type;
    uint32_t planes;
    std::array<component, 3> components;
    // Chroma has as many rows as luma (4:2:2) instead of half as many.
    bool full_height_chroma = false;
};

// `zoom` takes equal sizes too; only `turn` takes an angle other than 0.
enum class geometry { same_size, zoom, turn };

}  // namespace scale

struct scale_conversion {
    const scale::layout& from;
    const scale::layout& to;
    scale::geometry geometry;
    void (*kernel)(const scale::job& work);
};

namespace {

using namespace scale;
using enum geometry;

constexpr layout yuv420p{picture_type::yuv420p, 3, {{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}}};
constexpr layout yv12{picture_type::yv12, 3, {{{0, 0, 1}, {2, 0, 1}, {1, 0, 1}}}};
// V comes first in each chroma pair, so U has offset 1 and V offset 0.
constexpr layout yuv420sp{picture_type::yuv420sp, 2, {{{0, 0, 1}, {1, 1, 2}, {1, 0, 2}}}};
constexpr layout yuv422sp{picture_type::yuv422sp, 2, {{{0, 0, 1}, {1, 1, 2}, {1, 0, 2}}}, true};
constexpr layout yuyv{picture_type::yuyv, 1, {{{0, 0, 2}, {0, 1, 4}, {0, 3, 4}}}, true};
constexpr layout yvyu{picture_type::yvyu, 1, {{{0, 0, 2}, {0, 3, 4}, {0, 1, 4}}}, true};
constexpr layout uyvy{picture_type::uyvy, 1, {{{0, 1, 2}, {0, 0, 4}, {0, 2, 4}}}, true};
constexpr layout vyuy{picture_type::vyuy, 1, {{{0, 1, 2}, {0, 2, 4}, {0, 0, 4}}}, true};
constexpr layout bgr24{picture_type::bgr24, 1, {{{0, 0, 3}}}};
constexpr layout rgb24{picture_type::rgb24, 1, {{{0, 0, 3}}}};
constexpr layout bgr565{picture_type::bgr565, 1, {{{0, 0, 2}}}};
constexpr layout bgra32{picture_type::bgra32, 1, {{{0, 0, 4}}}};
constexpr layout rgba32{picture_type::rgba32, 1, {{{0, 0, 4}}}};

/// The first that fits is taken.
constexpr scale_conversion conversions[] = {
    {bgr24, yuv420p, same_size, bgr_to_yuv},
    {bgra32, yuv420p, same_size, blend_bgra_onto_yuv},
    {yuyv, yuv420p, same_size, unpack_422},
    {yvyu, yuv420p, same_size, unpack_422},
    {uyvy, yuv420p, same_size, unpack_422},
    {vyuy, yuv420p, same_size, unpack_422},
    {yuv420p, yuv420p, same_size, copy_yuv},
    {yuv420p, yuv420p, zoom, zoom_yuv},
    {yv12, yuv420p, same_size, copy_yuv},
    {yuv420sp, yuv420p, same_size, copy_yuv},
    {yuv422sp, yuv420p, same_size, copy_yuv},
    {yuv420sp, yuv420p, zoom, zoom_yuv},
    {yuv422sp, yuv420p, zoom, zoom_yuv},
    {yuv420p, yuv420sp, zoom, zoom_yuv},
    {yuv420p, yuv422sp, zoom, zoom_yuv},
    {yuv420sp, yuv420p, turn, rotate_yuv},
    {bgr24, bgr24, same_size, copy_rgb},
    {yuv420p, bgr24, zoom, yuv_to_rgb<rgb_order::bgr24>},
    {yuv420p, rgb24, zoom, yuv_to_rgb<rgb_order::rgb24>},
    {yuv420p, bgr565, zoom, yuv_to_rgb<rgb_order::bgr565>},
    {yuv420p, bgra32, zoom, yuv_to_rgb<rgb_order::bgra32>},
    {yuv420p, rgba32, zoom, yuv_to_rgb<rgb_order::rgba32>},
};

// A full turn counts as none: 360 / 90 % 4 is 0. Angles in between round down, so 100 gives 1.
int quarter_turns(const scale_ctx& ctx) {
    return ctx.radians / 90 % 4;
}

// The range check comes first, so the turns counted after it are never negative. An odd count
// swaps the sides: 640x480 has to become 480x640.
bool geometry_fits(geometry kind, const scale_ctx& ctx) {
    if (ctx.radians < 0 || ctx.radians > (kind == turn ? 360 : 0)) return false;
    const picture_rect &from = ctx.src.rect, &to = ctx.dst.rect;
    if (quarter_turns(ctx) % 2 != 0) return from.width == to.height && from.height == to.width;
    return kind == zoom || (from.width == to.width && from.height == to.height);
}

bool has_valid_size(const picture_rect& rect) {
    // The OR is odd as soon as one side is, so one test covers both. Even sides let chroma halve
    // without a remainder.
    return rect.width > 0 && rect.height > 0 && (rect.width | rect.height) % 2 == 0;
}

template <class Byte>
bool is_usable(const basic_picture<Byte>& picture, const layout& form) {
    const picture_rect& rect = picture.rect;
    if (!has_valid_size(rect) || rect.left < 0 || rect.top < 0 || (rect.left | rect.top) % 2 != 0) return false;
    // `planer` is held to the array's size before it bounds the loop. Every plane it counts must
    // be set, even one that the layout doesn't use.
    return picture.planer >= form.planes && picture.planer <= picture.planes.size() &&
           std::all_of(picture.planes.begin(), picture.planes.begin() + picture.planer,
                       [](const auto& entry) { return entry.stride != 0 && entry.plane; });
}

template <class Byte>
std::array<grid<Byte>, 3> grids_of(const basic_picture<Byte>& picture, const layout& form) {
    const picture_rect& rect = picture.rect;
    std::array<grid<Byte>, 3> grids;
    // Stops at the first component the layout lacks, leaving the later grids empty, as for RGB.
    for (size_t i = 0; i < grids.size() && form.components[i].step != 0; ++i) {
        const auto [plane, offset, step] = form.components[i];
        const int x_shift = i > 0;
        const int y_shift = i > 0 && !form.full_height_chroma;
        const picture_plane<Byte>& rows = picture.planes[plane];
        // With `left` 16, U of "yuv/420sp" starts 16 / 2 * 2 + 1 = 17 bytes into its row.
        grids[i] = {rows.row(rect.top >> y_shift) + ptrdiff_t{rect.left >> x_shift} * step + offset, rows.stride, step,
                    rect.width >> x_shift, rect.height >> y_shift};
    }
    return grids;
}

std::string describe(const scale_source& picture) {
    std::string strides;
    // Goes through all four planes, not just the first `planer`, as that count may be what is
    // wrong.
    for (const auto& entry : picture.planes) strides += entry.plane ? format("[%d]", entry.stride) : "[]";
    const picture_rect& rect = picture.rect;
    return format("{type[%s],planer[%u{%s}],left[%d],top[%d],width[%d],height[%d]}", picture.type.c_str(),
                  picture.planer, strides.c_str(), rect.left, rect.top, rect.width, rect.height);
}

scale_result refuse(const char* operation, const scale_ctx& ctx) {
    JME_ERR("%s(ctx[{src[%s], dst[%s], radians[%d]}]) failed with invalid param.", operation, describe(ctx.src).c_str(),
            describe(ctx.dst).c_str(), ctx.radians);
    return scale_invalid;
}

}  // namespace

scale_result scale_init(scale_ctx& ctx) {
    if (!has_valid_size(ctx.src.rect) || !has_valid_size(ctx.dst.rect)) return refuse("scale_init", ctx);
    // Order matters: `zoom` would accept equal sizes as well, so the plain "yuv/420p" copy has to
    // stand before it.
    for (const scale_conversion& conversion : conversions) {
        if (equals_nocase(ctx.src.type, conversion.from.type) && equals_nocase(ctx.dst.type, conversion.to.type) &&
            geometry_fits(conversion.geometry, ctx)) {
            ctx.conversion_ = &conversion;
            return scale_ok;
        }
    }
    // Unlike an invalid size, this isn't logged.
    return scale_no_conversion;
}

scale_result scale_transform(scale_ctx& ctx) {
    const scale_conversion* const conversion = ctx.conversion_;
    // The null test must stay first, because the checks after it read the conversion.
    if (!conversion || !is_usable(ctx.src, conversion->from) || !is_usable(ctx.dst, conversion->to) ||
        !geometry_fits(conversion->geometry, ctx)) {
        return refuse("scale_transform", ctx);
    }
    // The scratch buffers go by reference, so what a zoom allocates stays with the context for the
    // next picture.
    conversion->kernel(
        {grids_of(ctx.src, conversion->from), grids_of(ctx.dst, conversion->to), quarter_turns(ctx), ctx.scratch_});
    return scale_ok;
}

}  // namespace jme

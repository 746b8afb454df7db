#include "jmec/video_input.h"

#include <algorithm>
#include <cstdlib>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jmec.mec");

namespace jme {
namespace {

struct plane_extent {
    int64_t bytes_per_pair;  ///< of two pixels side by side
    int64_t lines_per_row;
};

struct capture_type {
    std::string_view name;
    uint32_t plane_count;
    std::array<plane_extent, 3> planes;
    bool zooms_directly = false;  ///< else it is first brought to "yuv/420p" at its own size
};

/// Every camera layout that the scaler brings to "yuv/420p".
constexpr capture_type capture_types[] = {
    {picture_type::yuv420p, 3, {{{2, 1}, {1, 2}, {1, 2}}}, true},
    {picture_type::yv12, 3, {{{2, 1}, {1, 2}, {1, 2}}}},
    {picture_type::yuv420sp, 2, {{{2, 1}, {2, 2}}}, true},
    {picture_type::yuv422sp, 2, {{{2, 1}, {2, 1}}}, true},
    {picture_type::yuyv, 1, {{{4, 1}}}},
    {picture_type::yvyu, 1, {{{4, 1}}}},
    {picture_type::uyvy, 1, {{{4, 1}}}},
    {picture_type::vyuy, 1, {{{4, 1}}}},
    {picture_type::bgr24, 1, {{{6, 1}}}},
};

const capture_type* capture_type_of(std::string_view name) {
    const auto* type = std::ranges::find_if(
        capture_types, [name](const capture_type& known) { return equals_nocase(known.name, name); });
    return type == std::end(capture_types) ? nullptr : type;
}

int fail(const mec_format& format, mec_write_error error, const char* reason) {
    JME_ERR("mec__write_video_pack(type[%.*s], size[%dx%d]) %s", JME_SV(format.sub), format.width, format.height,
            reason);
    return error;
}

/// The picture in a pack, cut to even sides. Nothing unless all of it lies inside the data.
std::optional<scale_source> locate_planes(const mec_pack& pack, const capture_type& type) {
    const mec_format& format = pack.format;
    scale_source source{.type = std::string(type.name),
                        .planer = type.plane_count,
                        .rect = {0, 0, format.width & ~1, format.height & ~1}};
    if (source.rect.width <= 0 || source.rect.height <= 0) return std::nullopt;
    if (format.plane_count < static_cast<int32_t>(type.plane_count)) return std::nullopt;

    byte_reader data(pack.data);
    for (uint32_t i = 0; i < type.plane_count; ++i) {
        const mec_plane& plane = format.planes[i];
        const byte_span bytes = data.take(std::max(plane.size, 0));
        const int64_t pitch = std::abs(int64_t{plane.stride});
        const int64_t row_bytes = source.rect.width / 2 * type.planes[i].bytes_per_pair;
        const int64_t rows = source.rect.height / type.planes[i].lines_per_row;
        const bool bottom_up = plane.stride < 0;
        const int64_t stored_rows = bottom_up ? plane.rows : rows;
        const int64_t last_row = (stored_rows - 1) * pitch;
        if (pitch < row_bytes || stored_rows < rows || last_row + row_bytes > std::ssize(bytes)) return std::nullopt;
        source.planes[i] = {plane.stride, bytes.data() + (bottom_up ? last_row : 0)};
    }
    return source;
}

mec_format packed_format(int32_t width, int32_t height) {
    const mec_plane luma{width, width * height, height};
    const mec_plane chroma{width / 2, luma.size / 4, height / 2};
    return {.major = "video",
            .sub = picture_type::yuv420p,
            .width = width,
            .height = height,
            .plane_count = 3,
            .planes = {luma, chroma, chroma}};
}

scale_picture allocate(byte_vector& pixels, int32_t width, int32_t height) {
    pixels.resize(static_cast<size_t>(yuv420p_size(width, height)));
    return yuv420p_picture(pixels.data(), width, height);
}

}  // namespace

int video_input::convert(mec_pack& pack) {
    const mec_format& format = pack.format;
    const capture_type* type = capture_type_of(format.sub);
    if (!type) return fail(format, mec_write_unsupported_type, "unsupported video pack type.");
    if (format.rotation != 0 && type->name != picture_type::yuv420sp) {
        return fail(format, mec_write_scale_setup_failed, "radians convert just support yuv/420sp|yuv/420sp now.");
    }
    const std::optional<scale_source> source = locate_planes(pack, *type);
    if (!source) return fail(format, mec_write_refused, "invalid video format.");

    if (is_ready(format, *source)) {
        pack.data = pack.data.first(static_cast<size_t>(yuv420p_size(cam_.width, cam_.height)));
    } else {
        if (const int error = set_up(format, *source)) return error;
        if (!transform(*source)) return fail(format, mec_write_scale_failed, "failed when scale_transform().");
        pack.data = picture_;
    }
    pack.format = packed_format(cam_.width, cam_.height);
    return 0;
}

bool video_input::is_ready(const mec_format& format, const scale_source& source) const {
    if (source.type != picture_type::yuv420p || format.width != cam_.width || format.height != cam_.height) {
        return false;
    }
    const mec_format packed = packed_format(cam_.width, cam_.height);
    return std::equal(packed.planes.begin(), packed.planes.begin() + packed.plane_count, format.planes.begin(),
                      [](const mec_plane& a, const mec_plane& b) { return a.stride == b.stride && a.size == b.size; });
}

int video_input::set_up(const mec_format& format, const scale_source& source) {
    source_shape shape{source.type, source.rect.width, source.rect.height, format.rotation};
    if (shape == shape_) return 0;
    shape_.reset();

    picture_rect upright = source.rect;
    if (format.rotation / 90 % 2 != 0) std::swap(upright.width, upright.height);
    const scale_picture whole = allocate(picture_, cam_.width, cam_.height);
    jcanvas_placement place;
    if (jcanvas_pic_get_pos(cam_.position, 0, 2, 2, upright, whole.rect, place) != 0) {
        return fail(format, mec_write_scale_setup_failed, "failed when mec__pic_get_pos().");
    }

    const bool zooms = place.cut.width != place.target.width || place.cut.height != place.target.height;
    unpacker_.reset();
    placer_.src = source;
    if (format.rotation != 0 || (zooms && !capture_type_of(source.type)->zooms_directly)) {
        unpacker_.emplace();
        unpacker_->src = source;
        unpacker_->dst = allocate(unpacked_, upright.width, upright.height);
        unpacker_->radians = format.rotation;
        placer_.src = unpacker_->dst;
    }
    placer_.src.rect = place.cut;
    placer_.dst = whole;
    placer_.dst.rect = place.target;
    if ((unpacker_ && scale_init(*unpacker_) != scale_ok) || scale_init(placer_) != scale_ok) {
        return fail(format, mec_write_scale_setup_failed, "failed when scale_init().");
    }
    yuv420p_clear(whole);
    shape_ = std::move(shape);
    return 0;
}

bool video_input::transform(const scale_source& source) {
    (unpacker_ ? *unpacker_ : placer_).src.planes = source.planes;
    return (!unpacker_ || scale_transform(*unpacker_) == scale_ok) && scale_transform(placer_) == scale_ok;
}

}  // namespace jme

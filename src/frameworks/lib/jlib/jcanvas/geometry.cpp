#include "jcanvas/geometry.h"

#include <bit>

namespace jme {
namespace {

constexpr int32_t min_side = 2;
constexpr int32_t max_side = 8192;
constexpr jcanvas_size default_size{640, 360};

/// Sides before their limits are checked: a ratio can make them as large as it likes.
struct extent {
    extent(double w, double h) : width(w), height(h) {}

    double width;
    double height;
};

constexpr int32_t even(int32_t value) {
    return value & ~1;
}

extent extent_from_picture(const jcanvas_desc& desc, extent picture, jcanvas_layout layout) {
    if (const double ratio = desc.aspect_tatio; ratio > 0) {
        const bool keep_height = (picture.width / picture.height > ratio) != (layout == jcanvas_layout::fit);
        return keep_height ? extent(ratio * picture.height, picture.height)
                           : extent(picture.width, picture.width / ratio);
    }
    const bool scaled = layout != jcanvas_layout::origin && layout != jcanvas_layout::center;
    if (desc.width != 0) {
        return extent(desc.width, scaled ? desc.width * picture.height / picture.width : picture.height);
    }
    if (desc.height != 0) {
        return extent(scaled ? desc.height * picture.width / picture.height : picture.width, desc.height);
    }
    return picture;
}

extent content_extent(const jcanvas_desc& desc, jcanvas_size picture, jcanvas_layout layout) {
    if (!is_auto_sized(desc)) {
        return extent(desc.width != 0 ? desc.width : desc.aspect_tatio * desc.height,
                      desc.height != 0 ? desc.height : desc.width / desc.aspect_tatio);
    }
    if (picture.width > 0 && picture.height > 0) {
        return extent_from_picture(desc, extent(picture.width, picture.height), layout);
    }
    return extent(desc.width != 0 ? desc.width : default_size.width,
                  desc.height != 0 ? desc.height : default_size.height);
}

/// One direction of the canvas.
struct axis {
    int32_t padded;
    int32_t offset;
    int32_t content;
};

std::optional<axis> measure_axis(double side, const jcanvas_desc& desc) {
    const bool in_range = side >= min_side && side < max_side + 2;
    const int64_t align = desc.padding.align;
    if (!in_range || align < 0) return std::nullopt;

    const int32_t content = even(static_cast<int32_t>(side));
    int64_t padded = content;
    if (align != 0) {
        padded = (content + align - 1) / align * align;
    } else if (desc.padding.power_2) {
        padded = std::bit_ceil(static_cast<uint32_t>(content));
    }
    if (padded > max_side + 1) return std::nullopt;

    const auto size = static_cast<int32_t>(padded);
    return axis{even(size), desc.padding.origin ? 0 : even((size - content) / 2), content};
}

}  // namespace

bool is_auto_sized(const jcanvas_desc& desc) {
    const int given = (desc.width != 0) + (desc.height != 0) + (desc.aspect_tatio > 0);
    return given < 2;
}

std::optional<jcanvas_geometry> measure_canvas(const jcanvas_desc& desc, jcanvas_size picture, jcanvas_layout layout) {
    const extent content = content_extent(desc, picture, layout);
    const auto x = measure_axis(content.width, desc);
    const auto y = measure_axis(content.height, desc);
    if (!x || !y) return std::nullopt;
    return jcanvas_geometry{{x->padded, y->padded}, {x->offset, y->offset, x->content, y->content}};
}

picture_rect thumbnail_cell(const jcanvas_geometry& geometry, int32_t grid, int32_t number) {
    if (grid < 2) return {};
    const picture_rect& content = geometry.content;
    const int32_t width = even(geometry.size.width / (grid - 1));
    const int32_t height = even(geometry.size.height / (grid - 1));
    if (width > content.width || int64_t{number} * height > content.height) return {};
    return {content.left + content.width - width, content.top + content.height - number * height, width, height};
}

}  // namespace jme

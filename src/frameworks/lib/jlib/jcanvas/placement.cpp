#include "jcanvas/placement.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcanvas.jcanvas");

namespace jme {
namespace {

picture_rect transposed(const picture_rect& rect) {
    return {rect.top, rect.left, rect.height, rect.width};
}

picture_rect centred_in(const picture_rect& outer, int32_t width, int32_t height) {
    return {outer.left + (outer.width - width) / 2, outer.top + (outer.height - height) / 2, width, height};
}

/// The largest centred part of `outer` that has the aspect of `shape`.
picture_rect inscribed(const picture_rect& shape, const picture_rect& outer) {
    const int64_t by_width = int64_t{shape.height} * outer.width;
    const int64_t by_height = int64_t{shape.width} * outer.height;
    return by_width < by_height ? centred_in(outer, outer.width, static_cast<int32_t>(by_width / shape.width))
                                : centred_in(outer, static_cast<int32_t>(by_height / shape.height), outer.height);
}

std::optional<jcanvas_placement> place(jcanvas_layout layout, const picture_rect& picture, const picture_rect& target) {
    const int32_t width = std::min(picture.width, target.width);
    const int32_t height = std::min(picture.height, target.height);
    switch (layout) {
        case jcanvas_layout::origin:
            return {{{picture.left, picture.top, width, height}, {target.left, target.top, width, height}}};
        case jcanvas_layout::center: return {{centred_in(picture, width, height), centred_in(target, width, height)}};
        case jcanvas_layout::fit: return {{picture, inscribed(picture, target)}};
        case jcanvas_layout::fill: return {{inscribed(target, picture), target}};
        case jcanvas_layout::stretch: return {{picture, target}};
    }
    return std::nullopt;
}

picture_rect aligned(const picture_rect& rect, int32_t position_align, int32_t size_align) {
    const auto down = [](int32_t value, int32_t unit) { return unit > 0 ? value / unit * unit : value; };
    return {down(rect.left, position_align), down(rect.top, position_align), down(rect.width, size_align),
            down(rect.height, size_align)};
}

}  // namespace

jcanvas_layout jcanvas_layout_parse(std::string_view name, jcanvas_layout fallback) {
    using enum jcanvas_layout;
    constexpr std::pair<std::string_view, jcanvas_layout> names[] = {
        {"center", center}, {"fit", fit}, {"fill", fill}, {"stretch", stretch}};
    for (const auto& [text, layout] : names) {
        if (equals_nocase(name, text)) return layout;
    }
    return fallback;
}

int jcanvas_pic_get_pos(jcanvas_layout layout, int32_t rotation, int32_t position_align, int32_t size_align,
                        picture_rect picture, picture_rect target, jcanvas_placement& placement) {
    if (std::min({picture.width, picture.height, target.width, target.height}) <= 0) {
        JME_ERR("jcanvas_pic_get_pos(pic[%dx%d], target[%dx%d]) failed with invalid param.", picture.width,
                picture.height, target.width, target.height);
        return -1;
    }
    const bool on_its_side = rotation / 90 % 2 != 0;
    const auto placed = place(layout, on_its_side ? transposed(picture) : picture, target);
    if (!placed) {
        JME_ERR("jcanvas_pic_get_pos(layout[%u]) not suppport pic mod.", static_cast<uint32_t>(layout));
        return -2;
    }
    placement.cut = aligned(on_its_side ? transposed(placed->cut) : placed->cut, position_align, size_align);
    placement.target = aligned(placed->target, position_align, size_align);
    return 0;
}

}  // namespace jme

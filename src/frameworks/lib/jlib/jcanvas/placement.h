// Where a picture goes in a rectangle.
#pragma once

#include <cstdint>
#include <string_view>

#include "jscale/picture.h"

namespace jme {

enum class jcanvas_layout : uint32_t {
    origin = 0,   ///< unscaled, at the top left, cut to the rectangle
    center = 1,   ///< unscaled, centred, cut evenly
    fit = 2,      ///< scaled to lie inside, with bars on two sides
    fill = 3,     ///< scaled to cover, cut evenly
    stretch = 4,  ///< scaled to the rectangle, whatever its aspect
};

/// "center", "fit", "fill" or "stretch" in any case; `fallback` for any other text, "origin" included.
jcanvas_layout jcanvas_layout_parse(std::string_view name, jcanvas_layout fallback);

struct jcanvas_placement {
    picture_rect cut;     ///< the part of the picture that is shown
    picture_rect target;  ///< where it goes
};

/// Places `picture`, turned by `rotation` degrees, in `target`. Positions and sizes are rounded down to multiples of
/// their alignment unless that is 0, so a side may come out as 0. Returns 0; -1 for an empty rectangle; -2 for an
/// unknown layout.
int jcanvas_pic_get_pos(jcanvas_layout layout, int32_t rotation, int32_t position_align, int32_t size_align,
                        picture_rect picture, picture_rect target, jcanvas_placement& placement);

}  // namespace jme

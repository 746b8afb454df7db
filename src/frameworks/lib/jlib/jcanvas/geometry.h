// How large a canvas is, and where its content and its thumbnails lie.
#pragma once

#include <cstdint>
#include <optional>

#include "jcanvas/placement.h"

namespace jme {

struct jcanvas_size {
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const jcanvas_size&) const = default;
};

struct jcanvas_desc {
    int32_t grid = 5;               ///< a thumbnail takes 1 / (grid - 1) of each side
    bool vertical_reverse = false;  ///< store the rows bottom-up, as a device-independent bitmap does
    int32_t width = 0;              ///< of the content; 0 derives the side
    int32_t height = 0;
    double aspect_tatio = 0;  ///< width over height; none unless above 0
    struct {
        bool power_2 = false;  ///< pad each side to a power of two
        int32_t align = 0;     ///< or, in preference, to a multiple of this
        bool origin = false;   ///< the content lies at the top left, not in the centre
    } padding;
};

struct jcanvas_geometry {
    jcanvas_size size;  ///< padding included
    picture_rect content;

    bool operator==(const jcanvas_geometry&) const = default;
};

/// Whether `desc` leaves a side to be taken from the main picture.
bool is_auto_sized(const jcanvas_desc& desc);

/// `picture` and `layout` are those of the main slot; the size is 0 when it has no picture. Nothing when a side would
/// lie outside 2 to 8192.
std::optional<jcanvas_geometry> measure_canvas(const jcanvas_desc& desc, jcanvas_size picture, jcanvas_layout layout);

/// Thumbnail `number`, counted from 1 upward from the bottom right corner. Empty when it does not fit.
picture_rect thumbnail_cell(const jcanvas_geometry& geometry, int32_t grid, int32_t number);

}  // namespace jme

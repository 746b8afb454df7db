// The loops behind the conversions. They see a picture as three grids of samples, whatever planes those share, and
// rely on `scale_transform` for every check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jme::scale {

/// The samples of one component, or the pixels of an RGB picture, from the corner of the picture's rectangle on.
template <class Byte>
struct grid {
    Byte* origin = nullptr;
    ptrdiff_t stride = 0;  ///< bytes to the sample below
    ptrdiff_t step = 0;    ///< bytes to the sample on the right
    ptrdiff_t width = 0;
    ptrdiff_t height = 0;

    Byte* row(ptrdiff_t y) const { return origin + y * stride; }
    grid even_rows() const { return {origin, 2 * stride, step, width, height / 2}; }
};

using source_grid = grid<const uint8_t>;
using target_grid = grid<uint8_t>;

/// Kept by a context, so that a zoom allocates only for its first picture.
struct zoom_scratch {
    /// How one target sample is made of two neighbours in `row`.
    struct tap {
        size_t column;
        uint64_t weights;  ///< the left one's in the high half, the right one's in the low
    };

    std::vector<uint32_t> row;  ///< two source rows, blended
    std::vector<tap> taps;
};

struct job {
    std::array<source_grid, 3> src;  ///< Y, U and V; only the first for RGB
    std::array<target_grid, 3> dst;
    int quarter_turns = 0;
    zoom_scratch& scratch;

    /// Component `i` of a YUV source as 4:2:0 has it: 4:2:2 loses its odd chroma rows.
    source_grid src_420(size_t i) const {
        return i > 0 && src[i].height == src[0].height ? src[i].even_rows() : src[i];
    }
};

enum class rgb_order { bgr24, rgb24, bgr565, bgra32, rgba32 };

void copy_yuv(const job& work);
void copy_rgb(const job& work);
void unpack_422(const job& work);
void rotate_yuv(const job& work);
void zoom_yuv(const job& work);

void bgr_to_yuv(const job& work);
void blend_bgra_onto_yuv(const job& work);

/// Zooms by taking the nearest sample.
template <rgb_order Order>
void yuv_to_rgb(const job& work);

}  // namespace jme::scale

/*
 * Fills the rectangle plane by plane with luma 0 and the neutral chroma 128, halving offsets and
 * sizes for chroma, so bytes outside the rectangle keep their values.
 */
#include "jscale/picture.h"

#include <algorithm>

namespace jme {

void yuv420p_clear(const scale_picture& picture) {
    const picture_rect& rect = picture.rect;
    for (size_t i = 0; i < 3; ++i) {
        const int shift = i == 0 ? 0 : 1;
        const uint8_t black = i == 0 ? 0 : 128;
        for (int32_t y = 0; y < rect.height >> shift; ++y) {
            uint8_t* const row = picture.planes[i].row((rect.top >> shift) + y);
            std::fill_n(row + (rect.left >> shift), rect.width >> shift, black);
        }
    }
}

}  // namespace jme

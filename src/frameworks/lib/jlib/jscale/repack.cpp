// Conversions that only move samples: between layouts, and by quarter turns.
#include <algorithm>
#include <cstring>

#include "jscale/kernels.h"
#include "platforms/api/simd.h"

namespace jme::scale {
namespace {

void copy_rows(source_grid from, target_grid to) {
    const ptrdiff_t row_size = to.width * to.step;
    if (from.stride == row_size && to.stride == row_size) {
        std::memcpy(to.origin, from.origin, static_cast<size_t>(row_size * to.height));
        return;
    }
    for (ptrdiff_t y = 0; y < to.height; ++y) std::memcpy(to.row(y), from.row(y), static_cast<size_t>(row_size));
}

void copy_every_second(source_grid from, target_grid to) {
    os::run_vectorised([=] {
        for (ptrdiff_t y = 0, width = to.width; y < to.height; ++y) {
            const uint8_t* const in = from.row(y);
            uint8_t* const out = to.row(y);
            for (ptrdiff_t x = 0; x < width; ++x) out[x] = in[2 * x];
        }
    });
}

void average_packed_chroma(source_grid from, target_grid to) {
    os::run_vectorised([=] {
        for (ptrdiff_t y = 0, width = to.width; y < to.height; ++y) {
            const uint8_t* const upper = from.row(2 * y);
            const uint8_t* const lower = from.row(2 * y + 1);
            uint8_t* const out = to.row(y);
            for (ptrdiff_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>((upper[4 * x] + lower[4 * x]) >> 1);
        }
    });
}

/// The same samples, walked from another corner.
source_grid turned_clockwise(source_grid from) {
    return {from.row(from.height - 1), from.step, -from.stride, from.height, from.width};
}

/// Goes in narrow strips, so that the source rows that a turned strip crosses stay in the cache.
void copy_any(source_grid from, target_grid to) {
    constexpr ptrdiff_t strip = 64;
    for (ptrdiff_t left = 0; left < to.width; left += strip) {
        const ptrdiff_t right = std::min(left + strip, to.width);
        for (ptrdiff_t y = 0; y < to.height; ++y) {
            for (ptrdiff_t x = left; x < right; ++x) to.row(y)[x] = from.row(y)[x * from.step];
        }
    }
}

}  // namespace

void copy_yuv(const job& work) {
    for (size_t i = 0; i < 3; ++i) {
        (work.src[i].step == 1 ? copy_rows : copy_every_second)(work.src_420(i), work.dst[i]);
    }
}

void copy_rgb(const job& work) {
    copy_rows(work.src[0], work.dst[0]);
}

void unpack_422(const job& work) {
    copy_every_second(work.src[0], work.dst[0]);
    average_packed_chroma(work.src[1], work.dst[1]);
    average_packed_chroma(work.src[2], work.dst[2]);
}

void rotate_yuv(const job& work) {
    for (size_t i = 0; i < 3; ++i) {
        source_grid from = work.src[i];
        for (int turn = 0; turn < work.quarter_turns; ++turn) from = turned_clockwise(from);
        copy_any(from, work.dst[i]);
    }
}

}  // namespace jme::scale

// Bilinear zoom, with positions and weights in 12-bit fractions. Nothing is rounded between the vertical and the
// horizontal step, so the vertical one can go first, where it runs over whole rows.
#include <algorithm>

#include "jscale/kernels.h"
#include "platforms/api/simd.h"

namespace jme::scale {
namespace {

constexpr int fraction_bits = 12;
constexpr uint32_t one = 1U << fraction_bits;

constexpr uint32_t fraction(uint64_t position) {
    return position & (one - 1);
}
constexpr ptrdiff_t whole(uint64_t position) {
    return static_cast<ptrdiff_t>(position >> fraction_bits);
}
constexpr uint64_t zoom_step(ptrdiff_t from, ptrdiff_t to) {
    return (static_cast<uint64_t>(from) << fraction_bits) / static_cast<uint64_t>(to);
}

template <ptrdiff_t Step>
void blend_rows(const uint8_t* upper, const uint8_t* lower, uint32_t weight, ptrdiff_t width, uint32_t* blended) {
    const auto lower_weight = static_cast<uint16_t>(weight);
    const auto upper_weight = static_cast<uint16_t>(one - weight);
    os::run_vectorised([=] {
        uint32_t* __restrict const out = blended;
        for (ptrdiff_t x = 0, end = width; x < end; ++x) {
            out[x] = upper[Step * x] * upper_weight + lower[Step * x] * lower_weight;
        }
    });
}

/// The sum stays below 2^32, so the unsigned difference may wrap on the way. The last sample takes no neighbour.
void blend_columns(const uint32_t* row, uint64_t step, uint8_t* out, ptrdiff_t out_step, ptrdiff_t width) {
    uint64_t x = 0;
    for (ptrdiff_t i = 1; i < width; ++i, x += step, out += out_step) {
        const uint32_t left = row[whole(x)];
        const uint32_t right = row[whole(x) + 1];
        *out = static_cast<uint8_t>((left * one + (right - left) * fraction(x)) >> 2 * fraction_bits);
    }
    *out = static_cast<uint8_t>(row[whole(x)] >> fraction_bits);
}

void zoom(source_grid from, target_grid to, uint32_t* row) {
    const uint64_t step_x = zoom_step(from.width, to.width);
    const uint64_t step_y = zoom_step(from.height, to.height);
    const auto blend = from.step == 1 ? blend_rows<1> : blend_rows<2>;
    for (ptrdiff_t j = 0; j < to.height; ++j) {
        const uint64_t y = static_cast<uint64_t>(j) * step_y;
        const ptrdiff_t below = j + 1 == to.height ? whole(y) : std::min(whole(y) + 1, from.height - 1);
        blend(from.row(whole(y)), from.row(below), fraction(y), from.width, row);
        row[from.width] = row[from.width - 1];
        blend_columns(row, step_x, to.row(j), to.step, to.width);
    }
}

}  // namespace

void zoom_yuv(const job& work) {
    work.zoom_row.resize(static_cast<size_t>(work.src[0].width) + 1);
    for (size_t i = 0; i < 3; ++i) zoom(work.src_420(i), work.dst[i], work.zoom_row.data());
}

}  // namespace jme::scale

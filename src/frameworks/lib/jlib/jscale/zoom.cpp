// Bilinear zoom, with positions and weights in 12-bit fractions. Nothing is rounded between the vertical and the
// horizontal step, so the vertical one can go first, where it runs over whole rows.
#include <algorithm>
#include <span>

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

/// The last target sample takes no neighbour, and neither does one that falls on the last source sample.
void plan_taps(ptrdiff_t from, ptrdiff_t to, std::vector<zoom_scratch::tap>& taps) {
    const uint64_t step = zoom_step(from, to);
    taps.clear();
    for (ptrdiff_t i = 0; i < to; ++i) {
        const uint64_t x = static_cast<uint64_t>(i) * step;
        const uint32_t weight = i + 1 == to || whole(x) + 1 == from ? 0 : fraction(x);
        taps.push_back({static_cast<size_t>(whole(x)), uint64_t{one - weight} << 32 | weight});
    }
}

/// One multiplication weighs both neighbours: the high half of the product is the sum of the two cross terms. No term
/// reaches 2^32, so nothing carries into it.
void blend_columns(const uint32_t* row, std::span<const zoom_scratch::tap> taps, uint8_t* out, ptrdiff_t out_step) {
#pragma GCC unroll 4
    for (const auto& [column, weights] : taps) {
        const uint32_t* const pair = row + column;
        const uint64_t neighbours = uint64_t{pair[1]} << 32 | pair[0];
        *out = static_cast<uint8_t>(neighbours * weights >> (32 + 2 * fraction_bits));
        out += out_step;
    }
}

void zoom(source_grid from, target_grid to, zoom_scratch& scratch) {
    plan_taps(from.width, to.width, scratch.taps);
    const uint64_t step = zoom_step(from.height, to.height);
    const auto blend = from.step == 1 ? blend_rows<1> : blend_rows<2>;
    for (ptrdiff_t j = 0; j < to.height; ++j) {
        const uint64_t y = static_cast<uint64_t>(j) * step;
        const ptrdiff_t below = j + 1 == to.height ? whole(y) : std::min(whole(y) + 1, from.height - 1);
        blend(from.row(whole(y)), from.row(below), fraction(y), from.width, scratch.row.data());
        blend_columns(scratch.row.data(), scratch.taps, to.row(j), to.step);
    }
}

}  // namespace

void zoom_yuv(const job& work) {
    // One more than a row, for the neighbour that is read with a weight of 0.
    work.scratch.row.resize(static_cast<size_t>(work.src[0].width) + 1);
    for (size_t i = 0; i < 3; ++i) zoom(work.src_420(i), work.dst[i], work.scratch);
}

}  // namespace jme::scale

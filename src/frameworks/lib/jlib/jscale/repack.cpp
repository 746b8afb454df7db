// Conversions that only move samples: between layouts, and by quarter turns.
#include <algorithm>
#include <array>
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

/// Two rows of a packed 4:2:2 picture, in groups of four bytes that hold two luma samples at `Luma` and `Luma` + 2 and
/// two chroma samples at the other two bytes, to two luma rows and the chroma rows of 4:2:0, the mean of the two. Each
/// group is read once for all that it holds.
template <ptrdiff_t Luma>
void unpack_422_rows(const uint8_t* __restrict upper, const uint8_t* __restrict lower, ptrdiff_t pairs,
                     uint8_t* __restrict luma_upper, uint8_t* __restrict luma_lower, uint8_t* __restrict first,
                     uint8_t* __restrict second) {
    constexpr ptrdiff_t chroma = 1 - Luma;
    for (ptrdiff_t x = 0; x < pairs; ++x) {
        const uint8_t *const up = upper + 4 * x, *const down = lower + 4 * x;
        luma_upper[2 * x] = up[Luma];
        luma_upper[2 * x + 1] = up[Luma + 2];
        luma_lower[2 * x] = down[Luma];
        luma_lower[2 * x + 1] = down[Luma + 2];
        first[x] = static_cast<uint8_t>((up[chroma] + down[chroma]) >> 1);
        second[x] = static_cast<uint8_t>((up[chroma + 2] + down[chroma + 2]) >> 1);
    }
}

template <ptrdiff_t Luma>
void unpack_422_with_luma_at(const job& work) {
    const source_grid& luma = work.src[0];
    const target_grid &y = work.dst[0], &u = work.dst[1], &v = work.dst[2];
    // The chroma component that comes first in a group goes to its plane first.
    const bool u_first = work.src[1].origin < work.src[2].origin;
    const target_grid &first = u_first ? u : v, &second = u_first ? v : u;
    os::run_vectorised([&] {
        for (ptrdiff_t j = 0; j < u.height; ++j) {
            unpack_422_rows<Luma>(luma.row(2 * j) - Luma, luma.row(2 * j + 1) - Luma, u.width, y.row(2 * j),
                                  y.row(2 * j + 1), first.row(j), second.row(j));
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

/// Sixteen samples, in a register of their own where the processor has one.
using sixteen = uint8_t __attribute__((vector_size(16)));

// Vectors go by reference: a 32-bit processor without SSE would pass them in another way than one with it.

/// Sixteen samples of a row, the leftmost first, read without going past the last of them.
template <ptrdiff_t Step>
void load_sixteen(const uint8_t* first, sixteen& samples) {
    sixteen head;
    std::memcpy(&head, first, sizeof head);
    if constexpr (Step == 1) {
        samples = head;
    } else {
        // The samples are the even bytes of 31; the second half is read from byte 15, so as to end with the last.
        sixteen tail;
        std::memcpy(&tail, first + 15, sizeof tail);
        samples = __builtin_shufflevector(head, tail, 0, 2, 4, 6, 8, 10, 12, 14, 17, 19, 21, 23, 25, 27, 29, 31);
    }
}

/// The same, rightmost first: the sixteen samples that end at `last`.
template <ptrdiff_t Step>
void load_sixteen_reversed(const uint8_t* last, sixteen& samples) {
    sixteen ahead;
    load_sixteen<Step>(last - 15 * Step, ahead);
    samples = __builtin_shufflevector(ahead, ahead, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

void store_sixteen(uint8_t* out, const sixteen& samples) {
    std::memcpy(out, &samples, sizeof samples);
}

/// Sixteen rows of sixteen samples become sixteen columns: sample j of row i becomes sample i of row j. Each round
/// interleaves row i with row i + 8; four rounds turn the bits of (row, column) by four, which swaps the two.
void transpose_sixteen(std::array<sixteen, 16>& rows) {
    for (int round = 0; round < 4; ++round) {
        std::array<sixteen, 16> next;
        for (size_t i = 0; i < 8; ++i) {
            next[2 * i] =
                __builtin_shufflevector(rows[i], rows[i + 8], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            next[2 * i + 1] = __builtin_shufflevector(rows[i], rows[i + 8], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13,
                                                      29, 14, 30, 15, 31);
        }
        rows = next;
    }
}

/// A quarter turn of one component, in tiles of sixteen by sixteen samples; what no whole tile covers goes one by one.
template <ptrdiff_t Step>
void turn_quarter(source_grid from, target_grid to, bool clockwise) {
    // Target (x, y) is source (y, height - 1 - x) clockwise, else (width - 1 - y, x).
    const auto source_of = [=](ptrdiff_t x, ptrdiff_t y) {
        return clockwise ? from.row(from.height - 1 - x) + y * Step : from.row(x) + (from.width - 1 - y) * Step;
    };
    const ptrdiff_t tiled_width = to.width / 16 * 16, tiled_height = to.height / 16 * 16;
    os::run_vectorised([=] {
        std::array<sixteen, 16> tile;
        for (ptrdiff_t y = 0; y < tiled_height; y += 16) {
            for (ptrdiff_t x = 0; x < tiled_width; x += 16) {
                // Row j of the tile: the samples of target column x + j, from the tile's first source column on.
                for (int j = 0; j < 16; ++j) load_sixteen<Step>(source_of(x + j, clockwise ? y : y + 15), tile[j]);
                transpose_sixteen(tile);
                for (int i = 0; i < 16; ++i) store_sixteen(to.row(clockwise ? y + i : y + 15 - i) + x, tile[i]);
            }
        }
    });
    for (ptrdiff_t y = 0; y < to.height; ++y) {
        for (ptrdiff_t x = y < tiled_height ? tiled_width : 0; x < to.width; ++x) to.row(y)[x] = *source_of(x, y);
    }
}

/// A half turn of one component: each row reversed, the rows in reverse order.
template <ptrdiff_t Step>
void turn_half(source_grid from, target_grid to) {
    os::run_vectorised([=] {
        for (ptrdiff_t y = 0, width = to.width; y < to.height; ++y) {
            const uint8_t* const last = from.row(from.height - 1 - y) + (width - 1) * Step;
            uint8_t* const out = to.row(y);
            ptrdiff_t x = 0;
            for (sixteen samples; x + 16 <= width; x += 16) {
                load_sixteen_reversed<Step>(last - x * Step, samples);
                store_sixteen(out + x, samples);
            }
            for (; x < width; ++x) out[x] = last[-x * Step];
        }
    });
}

template <ptrdiff_t Step>
void turn(source_grid from, target_grid to, int quarter_turns) {
    switch (quarter_turns) {
        case 1: return turn_quarter<Step>(from, to, true);
        case 2: return turn_half<Step>(from, to);
        case 3: return turn_quarter<Step>(from, to, false);
        default: return copy_any(from, to);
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
    // The luma samples lie at the first byte of a group or at the second.
    const uint8_t* const luma = work.src[0].origin;
    const bool luma_first = luma < work.src[1].origin && luma < work.src[2].origin;
    luma_first ? unpack_422_with_luma_at<0>(work) : unpack_422_with_luma_at<1>(work);
}

void rotate_yuv(const job& work) {
    for (size_t i = 0; i < 3; ++i) {
        source_grid from = work.src[i];
        const target_grid& to = work.dst[i];
        if (to.step == 1 && from.step == 1) {
            turn<1>(from, to, work.quarter_turns);
        } else if (to.step == 1 && from.step == 2) {
            turn<2>(from, to, work.quarter_turns);
        } else {
            for (int quarter = 0; quarter < work.quarter_turns; ++quarter) from = turned_clockwise(from);
            copy_any(from, to);
        }
    }
}

}  // namespace jme::scale

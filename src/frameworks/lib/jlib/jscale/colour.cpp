// Between RGB and full-range YUV. Each product is truncated on its own before the sum, so white is Y 254.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "jscale/kernels.h"
#include "platforms/api/simd.h"

namespace jme::scale {
namespace {

/// Multiplies by a constant and truncates toward zero, in the 16-bit steps that vector units have. The compiler
/// searches for a multiplier that is exact for every magnitude up to `limit`, and fails when there is none.
class factor {
public:
    consteval factor(double value, int limit) : whole_(static_cast<uint16_t>(value)) {
        fraction_ = static_cast<uint16_t>((value - whole_) * 65536 - search_margin);
        for (int x = 0; x <= limit; ++x) {
            while (of(static_cast<uint16_t>(x)) < static_cast<int>(value * x)) ++fraction_;
        }
        for (int x = 0; x <= limit; ++x) {
            if (of(static_cast<uint16_t>(x)) != static_cast<int>(value * x)) throw "no exact multiplier";
        }
    }

    constexpr uint16_t of(uint16_t x) const {
        return x * whole_ + static_cast<uint16_t>(uint32_t{x} * fraction_ >> 16);
    }

    /// The sign comes off and goes back on through a mask: a branch would keep the loop from being vectorised.
    constexpr int16_t of_signed(int16_t x) const {
        const auto sign = static_cast<int16_t>(x >> 15);
        return static_cast<int16_t>((of(static_cast<uint16_t>((x ^ sign) - sign)) ^ sign) - sign);
    }

private:
    static constexpr int search_margin = 8;

    uint16_t whole_;
    uint16_t fraction_ = 0;
};

constexpr factor y_from_r(0.299, 255), y_from_g(0.587, 255), y_from_b(0.114, 255);
constexpr factor u_from_r(0.169, 255), u_from_g(0.331, 255);
constexpr factor v_from_g(0.418, 255), v_from_b(0.0813, 255);
constexpr factor r_from_v(1.402, 128), g_from_u(0.344, 128), g_from_v(0.714, 128), b_from_u(1.772, 128);

constexpr int neutral_chroma = 128;

// Packed pixels are put together as numbers, whose bytes lie in memory lowest first.
static_assert(std::endian::native == std::endian::little);

/// Rows are converted in strips of this many pixels, whose intermediate values fit the stack and the nearest cache.
constexpr ptrdiff_t strip = 2048;

// From RGB.

/// Pixels are read in runs of sixteen pairs, whose sixteen 16-bit numbers fill the widest vector register, and
/// converted in blocks of two runs, whose chroma samples fill it too.
constexpr ptrdiff_t run_pairs = 16, block_pairs = 2 * run_pairs, block_pixels = 2 * block_pairs;

/// Thirty-two bytes, one register where the processor has wide ones and two where it has narrow ones.
using bytes32 = uint8_t __attribute__((vector_size(32)));
using bytes16 = uint8_t __attribute__((vector_size(16)));

/// A block of pixel pairs of one row, read as 16-bit numbers: word `i` of a pair holds its bytes 2i and 2i + 1, so
/// that the components come apart by a mask or a shift, already widened for the arithmetic.
template <ptrdiff_t PixelSize>
struct pair_words {
    alignas(32) uint16_t word[PixelSize][block_pairs];

    /// Component `c` (B, G, R or alpha) of the left (`side` 0) or the right pixel of pair `k`.
    uint16_t component(ptrdiff_t side, ptrdiff_t c, ptrdiff_t k) const {
        const ptrdiff_t byte = side * PixelSize + c;
        const uint16_t both = word[byte / 2][k];
        return byte % 2 == 0 ? both & 0xff : both >> 8;
    }

    /// Reads the `block_pixels` pixels of a block.
    void read(const uint8_t* pixels) {
        for (ptrdiff_t run = 0; run < block_pairs / run_pairs; ++run) {
            read_run(pixels + run * 2 * run_pairs * PixelSize, run);
        }
    }

private:
    /// Reads `PixelSize` x 32 bytes. Register `i` holds bytes 16i to 16i + 15 of each half of the run in its two
    /// 16-byte lanes, so that every shuffle stays within a lane, which the wide units do in one step.
    void read_run(const uint8_t* pixels, ptrdiff_t run) {
        bytes32 loaded[PixelSize];
        for (ptrdiff_t i = 0; i < PixelSize; ++i) {
            bytes16 front, back;
            std::memcpy(&front, pixels + 16 * i, sizeof front);
            std::memcpy(&back, pixels + 16 * (PixelSize + i), sizeof back);
            join(loaded[i], front, back, std::make_index_sequence<32>());
        }
        [&]<size_t... Word>(std::index_sequence<Word...>) {
            (gather<Word>(loaded, word[Word] + run * run_pairs, std::make_index_sequence<32>()), ...);
        }
        (std::make_index_sequence<PixelSize>());
    }

    /// Where byte `j` of the register of words `Word` comes from: which loaded register, and which byte of it.
    struct origin {
        size_t source, byte;
    };

    static constexpr origin origin_of(size_t word, size_t j) {
        const size_t lane = j / 16, pair = j % 16 / 2, offset = 2 * PixelSize * pair + 2 * word + j % 2;
        return {offset / 16, 16 * lane + offset % 16};
    }

    template <size_t... J>
    static void join(bytes32& out, const bytes16& front, const bytes16& back, std::index_sequence<J...>) {
        out = __builtin_shufflevector(front, back, J...);
    }

    /// Takes the bytes of word `Word` from the first two registers, then from each further one.
    template <size_t Word, size_t... J>
    static void gather(const bytes32 (&loaded)[PixelSize], uint16_t* out, std::index_sequence<J...> bytes) {
        constexpr auto first = [](size_t j) {
            const origin from = origin_of(Word, j);
            return from.source < 2 ? 32 * from.source + from.byte : 0;
        };
        bytes32 words = __builtin_shufflevector(loaded[0], loaded[1], first(J)...);
        [&]<size_t... Further>(std::index_sequence<Further...>) {
            (take<Word, Further + 2>(words, loaded[Further + 2], bytes), ...);
        }
        (std::make_index_sequence<PixelSize - 2>());
        std::memcpy(out, &words, sizeof words);
    }

    template <size_t Word, size_t Source, size_t... J>
    static void take(bytes32& words, const bytes32& source, std::index_sequence<J...>) {
        constexpr auto pick = [](size_t j) {
            const origin from = origin_of(Word, j);
            return from.source == Source ? 32 + from.byte : j;
        };
        words = __builtin_shufflevector(words, source, pick(J)...);
    }
};

/// 16-bit all through: a blended sample is at most 255 x 256.
template <bool Blend>
uint16_t blended(uint16_t value, uint16_t alpha, uint16_t old) {
    const auto sum =
        static_cast<uint16_t>(static_cast<uint16_t>(value * alpha) + static_cast<uint16_t>((256 - alpha) * old));
    return Blend ? static_cast<uint16_t>(sum >> 8) : value;
}

/// Converts a block of pixel pairs of two rows into their luma samples and one chroma sample of each kind per pair.
template <ptrdiff_t PixelSize, bool Blend>
void convert_block(const pair_words<PixelSize>& __restrict upper, const pair_words<PixelSize>& __restrict lower,
                   uint8_t* __restrict luma_upper, uint8_t* __restrict luma_lower, uint8_t* __restrict u,
                   uint8_t* __restrict v) {
    constexpr ptrdiff_t b = 0, g = 1, r = 2, alpha = 3;
    for (ptrdiff_t k = 0; k < block_pairs; ++k) {
        // A pair of luma samples is one 16-bit number, the left one lowest, so the two sides need no interleaving.
        const auto luma_pair = [k](const pair_words<PixelSize>& row, uint8_t* __restrict out) {
            uint16_t old = 0;
            if constexpr (Blend) std::memcpy(&old, out + 2 * k, sizeof old);
            const auto side = [&](ptrdiff_t s) {
                const auto y =
                    static_cast<uint16_t>(y_from_r.of(row.component(s, r, k)) + y_from_g.of(row.component(s, g, k)) +
                                          y_from_b.of(row.component(s, b, k)));
                const uint16_t weight = Blend ? row.component(s, alpha, k) : 0;
                return blended<Blend>(y, weight, s == 0 ? old & 0xff : old >> 8);
            };
            const auto both = static_cast<uint16_t>(side(0) | side(1) << 8);
            std::memcpy(out + 2 * k, &both, sizeof both);
        };
        luma_pair(upper, luma_upper);
        luma_pair(lower, luma_lower);

        const auto mean = [&](ptrdiff_t c) {
            const auto sides = [&](const pair_words<PixelSize>& row) {
                return static_cast<uint16_t>(row.component(0, c, k) + row.component(1, c, k));
            };
            return static_cast<uint16_t>(static_cast<uint16_t>(sides(upper) + sides(lower)) >> 2);
        };
        const uint16_t blue = mean(b), green = mean(g), red = mean(r), weight = Blend ? mean(alpha) : 0;
        const auto cb = static_cast<uint16_t>(neutral_chroma + (blue >> 1) - u_from_r.of(red) - u_from_g.of(green));
        const auto cr = static_cast<uint16_t>(neutral_chroma + (red >> 1) - v_from_g.of(green) - v_from_b.of(blue));
        u[k] = static_cast<uint8_t>(blended<Blend>(cb, weight, u[k]));
        v[k] = static_cast<uint8_t>(blended<Blend>(cr, weight, v[k]));
    }
}

/// Two rows of pixels and the rows of samples that they make, from one column on.
struct row_pair {
    const uint8_t *top, *bottom;
    uint8_t *luma_top, *luma_bottom, *u, *v;

    row_pair from(ptrdiff_t x, ptrdiff_t pixel_size) const {
        return {top + x * pixel_size, bottom + x * pixel_size, luma_top + x, luma_bottom + x, u + x / 2, v + x / 2};
    }
};

/// Converts the last `width` pixels of two rows, fewer than a block, through a whole one, so that nothing is read or
/// written past their end.
template <ptrdiff_t PixelSize, bool Blend>
void convert_last_pixels(pair_words<PixelSize>& upper, pair_words<PixelSize>& lower, const row_pair& rows,
                         size_t width) {
    uint8_t top[block_pixels * PixelSize] = {}, bottom[block_pixels * PixelSize] = {};
    std::memcpy(top, rows.top, width * PixelSize);
    std::memcpy(bottom, rows.bottom, width * PixelSize);
    uint8_t luma[2][block_pixels] = {}, chroma[2][block_pairs] = {};
    const std::pair<uint8_t*, size_t> targets[] = {
        {rows.luma_top, width}, {rows.luma_bottom, width}, {rows.u, width / 2}, {rows.v, width / 2}};
    uint8_t* const staged[] = {luma[0], luma[1], chroma[0], chroma[1]};
    if constexpr (Blend) {
        for (size_t i = 0; i < std::size(targets); ++i) std::memcpy(staged[i], targets[i].first, targets[i].second);
    }
    upper.read(top);
    lower.read(bottom);
    convert_block<PixelSize, Blend>(upper, lower, luma[0], luma[1], chroma[0], chroma[1]);
    for (size_t i = 0; i < std::size(targets); ++i) std::memcpy(targets[i].first, staged[i], targets[i].second);
}

template <ptrdiff_t PixelSize, bool Blend>
void from_bgr(const job& work) {
    const source_grid& from = work.src[0];
    const target_grid &y = work.dst[0], &u = work.dst[1], &v = work.dst[2];
    os::run_vectorised([&] {
        pair_words<PixelSize> upper, lower;
        for (ptrdiff_t j = 0; j < u.height; ++j) {
            const row_pair rows{from.row(2 * j), from.row(2 * j + 1), y.row(2 * j), y.row(2 * j + 1), u.row(j),
                                v.row(j)};
            ptrdiff_t x = 0;
            for (; x + block_pixels <= y.width; x += block_pixels) {
                const row_pair block = rows.from(x, PixelSize);
                upper.read(block.top);
                lower.read(block.bottom);
                convert_block<PixelSize, Blend>(upper, lower, block.luma_top, block.luma_bottom, block.u, block.v);
            }
            if (x < y.width) {
                convert_last_pixels<PixelSize, Blend>(upper, lower, rows.from(x, PixelSize),
                                                      static_cast<size_t>(y.width - x));
            }
        }
    });
}

// To RGB.

/// What the chroma adds to the luma of each pixel of a strip.
struct chroma_terms {
    int16_t r[strip], g[strip], b[strip];

    /// Each chroma sample serves `Repeat` pixels.
    template <ptrdiff_t Repeat>
    void compute(const uint8_t* __restrict u_row, const uint8_t* __restrict v_row, ptrdiff_t samples) {
        for (ptrdiff_t x = 0; x < samples; ++x) {
            const auto u = static_cast<int16_t>(u_row[x] - neutral_chroma);
            const auto v = static_cast<int16_t>(v_row[x] - neutral_chroma);
            for (ptrdiff_t i = 0; i < Repeat; ++i) {
                r[Repeat * x + i] = r_from_v.of_signed(v);
                g[Repeat * x + i] = static_cast<int16_t>(-g_from_u.of_signed(u) - g_from_v.of_signed(v));
                b[Repeat * x + i] = b_from_u.of_signed(u);
            }
        }
    }
};

uint8_t add_clamped(uint8_t luma, int16_t term) {
    const auto sum = static_cast<int16_t>(luma + term);
    const int16_t positive = sum < 0 ? int16_t{0} : sum;
    return static_cast<uint8_t>(positive > 255 ? int16_t{255} : positive);
}

template <rgb_order Order>
void rgb_row(const uint8_t* __restrict luma, const chroma_terms& terms, ptrdiff_t width, uint8_t* __restrict out) {
    using enum rgb_order;
    for (ptrdiff_t x = 0; x < width; ++x) {
        const uint8_t r = add_clamped(luma[x], terms.r[x]);
        const uint8_t g = add_clamped(luma[x], terms.g[x]);
        const uint8_t b = add_clamped(luma[x], terms.b[x]);
        if constexpr (Order == bgr565) {
            *out++ = static_cast<uint8_t>((g & 0x1c) << 3 | b >> 3);
            *out++ = static_cast<uint8_t>((r & 0xf8) | g >> 5);
        } else if constexpr (Order == bgra32 || Order == rgba32) {
            // A pixel as two 16-bit halves, which the vector units interleave a register at a time, without widening.
            constexpr uint16_t opaque = 0xff00;
            const auto low = static_cast<uint16_t>((Order == bgra32 ? b : r) | g << 8);
            const auto high = static_cast<uint16_t>((Order == bgra32 ? r : b) | opaque);
            std::memcpy(out, &low, sizeof low);
            std::memcpy(out + sizeof low, &high, sizeof high);
            out += sizeof low + sizeof high;
        } else {
            *out++ = Order == bgr24 ? b : r;
            *out++ = g;
            *out++ = Order == bgr24 ? r : b;
        }
    }
}

/// Which source sample each target sample takes: positions in 8.8 fixed point, with an even step.
class nearest {
public:
    nearest(ptrdiff_t from, ptrdiff_t to) : step_((int64_t{from} << 7) / to * 2) {}

    ptrdiff_t operator[](ptrdiff_t i) const { return static_cast<ptrdiff_t>(i * step_ >> 8); }

private:
    int64_t step_;
};

template <rgb_order Order>
void zoom_strip(const job& work, ptrdiff_t left, ptrdiff_t width) {
    const target_grid& to = work.dst[0];
    const nearest column(work.src[0].width, to.width), row(work.src[0].height, to.height);
    uint8_t y[strip], u[strip], v[strip];
    chroma_terms terms;
    const auto pick = [=](const uint8_t* from, int shift, uint8_t* picked) {
        for (ptrdiff_t x = 0; x < width; ++x) picked[x] = from[column[left + x] >> shift];
    };
    for (ptrdiff_t j = 0; j < to.height; ++j) {
        uint8_t* const out = to.row(j) + left * to.step;
        if (j > 0 && row[j] == row[j - 1]) {
            std::memcpy(out, out - to.stride, static_cast<size_t>(width * to.step));
            continue;
        }
        if (j == 0 || row[j] / 2 != row[j - 1] / 2) {
            pick(work.src[1].row(row[j] / 2), 1, u);
            pick(work.src[2].row(row[j] / 2), 1, v);
            terms.compute<1>(u, v, width);
        }
        pick(work.src[0].row(row[j]), 0, y);
        rgb_row<Order>(y, terms, width, out);
    }
}

template <rgb_order Order>
void convert_strip(const job& work, ptrdiff_t left, ptrdiff_t width) {
    const target_grid& to = work.dst[0];
    chroma_terms terms;
    for (ptrdiff_t j = 0; j < to.height; ++j) {
        if (j % 2 == 0) {
            terms.compute<2>(work.src[1].row(j / 2) + left / 2, work.src[2].row(j / 2) + left / 2, width / 2);
        }
        rgb_row<Order>(work.src[0].row(j) + left, terms, width, to.row(j) + left * to.step);
    }
}

template <auto Convert>
void in_strips(const job& work) {
    os::run_vectorised([&] {
        const ptrdiff_t width = work.dst[0].width;
        for (ptrdiff_t left = 0; left < width; left += strip) Convert(work, left, std::min(strip, width - left));
    });
}

}  // namespace

void bgr_to_yuv(const job& work) {
    from_bgr<3, false>(work);
}

void blend_bgra_onto_yuv(const job& work) {
    from_bgr<4, true>(work);
}

template <rgb_order Order>
void yuv_to_rgb(const job& work) {
    const bool zooms = work.src[0].width != work.dst[0].width || work.src[0].height != work.dst[0].height;
    zooms ? in_strips<zoom_strip<Order>>(work) : in_strips<convert_strip<Order>>(work);
}

template void yuv_to_rgb<rgb_order::bgr24>(const job&);
template void yuv_to_rgb<rgb_order::rgb24>(const job&);
template void yuv_to_rgb<rgb_order::bgr565>(const job&);
template void yuv_to_rgb<rgb_order::bgra32>(const job&);
template void yuv_to_rgb<rgb_order::rgba32>(const job&);

}  // namespace jme::scale

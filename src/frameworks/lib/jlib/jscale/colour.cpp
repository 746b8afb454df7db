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

/// Sixteen samples, in a register of their own where the processor has one.
using sixteen = uint8_t __attribute__((vector_size(16)));

/// The components of a row of pixels, each in an array of its own, so that the arithmetic on them is vectorised.
struct component_strip {
    uint8_t b[strip], g[strip], r[strip], alpha[strip];

    /// Reads `width` pixels of `PixelSize` bytes, in blocks of sixteen that shuffle the components apart.
    template <ptrdiff_t PixelSize>
    void split(const uint8_t* __restrict pixels, ptrdiff_t width) {
        ptrdiff_t x = 0;
        for (; x + 16 <= width; x += 16) {
            sixteen block[4] = {};
            for (ptrdiff_t i = 0; i < PixelSize; ++i) std::memcpy(&block[i], pixels + x * PixelSize + 16 * i, 16);
            pick<PixelSize, 0>(b + x, block, std::make_index_sequence<16>());
            pick<PixelSize, 1>(g + x, block, std::make_index_sequence<16>());
            pick<PixelSize, 2>(r + x, block, std::make_index_sequence<16>());
            if constexpr (PixelSize == 4) pick<PixelSize, 3>(alpha + x, block, std::make_index_sequence<16>());
        }
        for (; x < width; ++x) {
            const uint8_t* const pixel = pixels + x * PixelSize;
            b[x] = pixel[0];
            g[x] = pixel[1];
            r[x] = pixel[2];
            if constexpr (PixelSize == 4) alpha[x] = pixel[3];
        }
    }

private:
    static constexpr size_t byte_of(ptrdiff_t pixel_size, ptrdiff_t component, size_t pixel) {
        return static_cast<size_t>(component + pixel_size * static_cast<ptrdiff_t>(pixel));
    }

    /// Stores component `Component` of sixteen pixels: the first two blocks give those in their 32 bytes, the other two
    /// the rest, and a third shuffle joins the halves. It returns no vector, which 32-bit x86 without SSE would pass
    /// another way.
    template <ptrdiff_t PixelSize, ptrdiff_t Component, size_t... Pixel>
    static void pick(uint8_t* out, const sixteen (&block)[4], std::index_sequence<Pixel...>) {
        constexpr auto at = [](size_t pixel) { return byte_of(PixelSize, Component, pixel); };
        const sixteen front = __builtin_shufflevector(block[0], block[1], (at(Pixel) < 32 ? at(Pixel) : 0)...);
        const sixteen back = __builtin_shufflevector(block[2], block[3], (at(Pixel) < 32 ? 0 : at(Pixel) - 32)...);
        const sixteen samples = __builtin_shufflevector(front, back, (at(Pixel) < 32 ? Pixel : Pixel + 16)...);
        std::memcpy(out, &samples, sizeof samples);
    }
};

template <bool Blend>
void put_sample(uint8_t& sample, int value, int alpha) {
    sample = static_cast<uint8_t>(Blend ? (value * alpha + (256 - alpha) * sample) >> 8 : value);
}

template <bool Blend>
void luma_row(const component_strip& from, ptrdiff_t width, uint8_t* __restrict luma) {
    for (ptrdiff_t x = 0; x < width; ++x) {
        const int y = y_from_r.of(from.r[x]) + y_from_g.of(from.g[x]) + y_from_b.of(from.b[x]);
        put_sample<Blend>(luma[x], y, Blend ? from.alpha[x] : 0);
    }
}

template <bool Blend>
void chroma_row(const component_strip& upper, const component_strip& lower, ptrdiff_t samples, uint8_t* __restrict u,
                uint8_t* __restrict v) {
    for (ptrdiff_t x = 0; x < samples; ++x) {
        // Two neighbours read as one 16-bit number, lowest byte first, add without being moved apart.
        const auto pair = [&](const uint8_t(&row)[strip]) {
            uint16_t both;
            std::memcpy(&both, row + 2 * x, sizeof both);
            return static_cast<uint16_t>((both & 0xff) + (both >> 8));
        };
        const auto mean = [&](const uint8_t(&upper_row)[strip], const uint8_t(&lower_row)[strip]) {
            return static_cast<uint16_t>((pair(upper_row) + pair(lower_row)) >> 2);
        };
        const uint16_t b = mean(upper.b, lower.b), g = mean(upper.g, lower.g), r = mean(upper.r, lower.r);
        const uint16_t alpha = Blend ? mean(upper.alpha, lower.alpha) : 0;
        put_sample<Blend>(u[x], neutral_chroma + (b >> 1) - u_from_r.of(r) - u_from_g.of(g), alpha);
        put_sample<Blend>(v[x], neutral_chroma + (r >> 1) - v_from_g.of(g) - v_from_b.of(b), alpha);
    }
}

template <ptrdiff_t PixelSize, bool Blend>
void from_bgr(const job& work) {
    const source_grid& from = work.src[0];
    const target_grid &y = work.dst[0], &u = work.dst[1], &v = work.dst[2];
    os::run_vectorised([&] {
        component_strip upper, lower;
        for (ptrdiff_t left = 0; left < y.width; left += strip) {
            const ptrdiff_t width = std::min(strip, y.width - left), chroma_left = left / 2;
            for (ptrdiff_t j = 0; j < u.height; ++j) {
                upper.split<PixelSize>(from.row(2 * j) + left * PixelSize, width);
                lower.split<PixelSize>(from.row(2 * j + 1) + left * PixelSize, width);
                luma_row<Blend>(upper, width, y.row(2 * j) + left);
                luma_row<Blend>(lower, width, y.row(2 * j + 1) + left);
                chroma_row<Blend>(upper, lower, std::min(width / 2, u.width - chroma_left), u.row(j) + chroma_left,
                                  v.row(j) + chroma_left);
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
            // A whole pixel at once, which the vector units store as a register of pixels.
            constexpr uint32_t opaque = 0xffu << 24;
            const uint32_t pixel = Order == bgra32 ? opaque | r << 16 | g << 8 | b : opaque | b << 16 | g << 8 | r;
            std::memcpy(out, &pixel, sizeof pixel);
            out += sizeof pixel;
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

#include "jaacd/imdct.h"

#include "jaacd/fixed_point.h"

// Nothing here can overflow. The input has four guard bits, by shifting if need be; each rotation divides by 4, the
// first FFT stage gains at most 4 and the later ones nothing.

namespace jme::aac {
namespace {

constexpr int needed_guard_bits = 4;

struct complex {
    int32_t re, im;

    friend complex operator+(complex a, complex b) { return {a.re + b.re, a.im + b.im}; }
    friend complex operator-(complex a, complex b) { return {a.re - b.re, a.im - b.im}; }
    friend complex operator>>(complex a, int shift) { return {a.re >> shift, a.im >> shift}; }

    complex times_minus_i() const { return {im, -re}; }
};

/// Turns clockwise and divides by 4.
inline complex rotate(complex value, const rotor& by) {
    const int32_t common = mulhi(by.sin, value.re + value.im);
    return {common + mulhi(by.cos_minus_sin, value.re), mulhi(by.cos_plus_sin, value.im) - common};
}

/// Turns clockwise by 45 degrees and halves.
inline complex rotate_eighth(complex value) {
    return {mulhi(sqrt_half_q31, value.im + value.re), mulhi(sqrt_half_q31, value.im - value.re)};
}

/// The 4-point FFT of inputs in bit-reversed order.
inline void butterfly(complex a, complex b, complex c, complex d, complex* out, unsigned stride) {
    const complex even_sum = a + b;
    const complex even_difference = a - b;
    const complex odd_sum = c + d;
    const complex odd_difference = (c - d).times_minus_i();
    out[0] = even_sum + odd_sum;
    out[stride] = even_difference + odd_difference;
    out[2 * stride] = even_sum - odd_sum;
    out[3 * stride] = even_difference - odd_difference;
}

inline void radix4_first(complex* z) {
    butterfly(z[0], z[1], z[2], z[3], z, 1);
}

/// The 8-point FFT, halved.
inline void radix8_first(complex* z) {
    radix4_first(z);
    radix4_first(z + 4);
    const auto join = [z](unsigned i, complex odd) {
        const complex even = z[i] >> 1;
        z[i] = even + odd;
        z[i + 4] = even - odd;
    };
    join(0, z[4] >> 1);
    join(1, rotate_eighth(z[5]));
    join(2, (z[6] >> 1).times_minus_i());
    join(3, rotate_eighth(z[7]).times_minus_i());
}

/// Joins every four FFTs of `Span` points into one and divides by 4, stage after stage until one is left.
template <unsigned Points, unsigned Span>
void radix4_passes(complex* z, const butterfly_twiddles* twiddles) {
    for (complex* group = z; group != z + Points; group += 4 * Span) {
        for (unsigned i = 0; i < Span; ++i) {
            complex* const x = group + i;
            const butterfly_twiddles& by = twiddles[i];
            butterfly(x[0] >> 2, rotate(x[Span], by[0]), rotate(x[2 * Span], by[1]), rotate(x[3 * Span], by[2]), x,
                      Span);
        }
    }
    if constexpr (4 * Span < Points) radix4_passes<Points, 4 * Span>(z, twiddles + Span);
}

/// Pairs the values from both ends, and leaves them in the order that the FFT wants.
template <unsigned N>
void pre_rotate(const transform_tables<N>& shared, const int32_t* x, complex* z) {
    for (unsigned i = 0; i < N / 2; ++i) {
        z[shared.bit_reversed[i]] = rotate({x[2 * i], x[N - 1 - 2 * i]}, shared.pre_rotation[i]);
    }
}

template <unsigned N>
void fft(const transform_tables<N>& shared, complex* z) {
    constexpr unsigned first_span = transform_tables<N>::first_span;
    for (unsigned i = 0; i < N / 2; i += first_span) first_span == 8 ? radix8_first(z + i) : radix4_first(z + i);
    radix4_passes<N / 2, first_span>(z, shared.twiddles.data());
}

/// The angles of the upper half mirror those of the lower, so one table serves both.
template <unsigned N>
void post_rotate(const transform_tables<N>& shared, const complex* z, int32_t* y) {
    for (unsigned i = 0; i < N / 4; ++i) {
        const complex mirrored = z[N / 2 - 1 - i];
        const complex front = rotate(z[i], shared.post_rotation[i]);
        const complex back = rotate({mirrored.re, -mirrored.im}, shared.post_rotation[i + 1]);
        y[2 * i] = front.re;
        y[2 * i + 1] = back.re;
        y[N - 2 - 2 * i] = -back.im;
        y[N - 1 - 2 * i] = -front.im;
    }
}

}  // namespace

template <unsigned N>
void imdct(const transform_tables<N>& shared, std::span<int32_t, size_t{N}> values, int guard_bits) {
    const int shift = needed_guard_bits - guard_bits;
    if (shift > 0) {
        for (int32_t& value : values) value >>= shift;
    }

    std::array<complex, N / 2> z;
    pre_rotate(shared, values.data(), z.data());
    fft(shared, z.data());
    post_rotate(shared, z.data(), values.data());

    if (shift > 0) {
        const int32_t limit = 1 << (30 - shift);
        for (int32_t& value : values) value = std::clamp(value, -limit, limit - 1) << shift;
    }
}

template void imdct(const transform_tables<long_window>&, std::span<int32_t, long_window>, int);
template void imdct(const transform_tables<short_window>&, std::span<int32_t, short_window>, int);

}  // namespace jme::aac

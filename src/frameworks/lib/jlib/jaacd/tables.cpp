/*
 * Computes the decoder's constant tables in double precision and rounds them to fixed point. The
 * constructor fills everything in one pass, from Huffman codebooks and powers to windows and
 * transform factors, and a single shared instance is handed out by reference. Nothing writes to it
 * afterwards, so threads can read it without locking.
 */
#include "jaacd/tables.h"

#include <cmath>
#include <numbers>

#include "jaacd/fixed_point.h"

namespace jme::aac {
namespace {

using std::numbers::pi;

// Saturation matters at the top of a range: 1.0 in Q31 would be 2^31, one more than an int32_t
// holds.
int32_t fix_round(double value, int fraction_bits) {
    return saturate(std::llround(std::ldexp(value, fraction_bits)), 32);
}

rotor make_rotor(double angle) {
    const int32_t sin = fix_round(std::sin(angle), 30);
    // The sum reaches √2, which fits in Q30 but not in Q31. Deriving the difference from the
    // rounded values keeps the three fields consistent to the last bit.
    const int32_t sum = fix_round(std::cos(angle) + std::sin(angle), 30);
    return {sin, sum, sum - sin - sin};
}

template <unsigned N>
void make_transform(transform_tables<N>& out) {
    for (unsigned i = 0; i < out.points; ++i) {
        out.pre_rotation[i] = make_rotor(pi + (i + 0.25) * pi / N);
        // Builds on the entry for i / 2, which is already there. With 64 points, 3 maps to 48, so
        // 6 maps to 48 / 2 = 24. Zero is set apart because it would read itself.
        out.bit_reversed[i] = static_cast<uint16_t>(i == 0 ? 0 : (out.bit_reversed[i / 2] + i % 2 * out.points) / 2);
    }
    for (unsigned i = 0; i < out.post_rotation.size(); ++i) out.post_rotation[i] = make_rotor(i * pi / N);

    auto twiddles = out.twiddles.begin();
    // The spans are 8, 32 and 128 for the long transform and 4 and 16 for the short one, which
    // fills the 168 and 20 entries exactly.
    for (unsigned span = out.first_span; span < out.points; span *= 4) {
        for (unsigned i = 0; i < span; ++i) {
            const double angle = i * pi / (2 * span);
            *twiddles++ = {make_rotor(2 * angle), make_rotor(angle), make_rotor(3 * angle)};
        }
    }
}

template <unsigned N>
slope<N> make_sine_window() {
    slope<N> out;
    for (unsigned i = 0; i < N; ++i) out[i] = fix_round(std::sin((i + 0.5) * pi / (2 * N)), 31);
    return out;
}

double bessel_i0(double x) {
    double sum = 1;
    // `root` is (x/2)^k / k!, and its square is the series term. For x = 2 the terms are 1, 1,
    // 1/4, 1/36 and so on.
    for (double k = 1, root = 1; root * root > 1e-12; ++k) {
        root *= x / 2 / k;
        sum += root * root;
    }
    return sum;
}

template <unsigned N>
slope<N> make_kbd_window(double alpha) {
    std::array<double, N + 1> running_sum;
    double sum = 0;
    // The N + 1 points are symmetric, so the running sums at i and N - 1 - i add up to the total.
    // The squares of mirrored window values therefore add up to 1.
    for (unsigned i = 0; i <= N; ++i) {
        const double from_centre = 2.0 * i / N - 1;
        running_sum[i] = sum += bessel_i0(pi * alpha * std::sqrt(1 - from_centre * from_centre));
    }
    slope<N> out;
    for (unsigned i = 0; i < N; ++i) out[i] = fix_round(std::sqrt(running_sum[i] / sum), 31);
    return out;
}

window_slopes make_slopes(const slope<long_window>& long_slope, const slope<short_window>& short_slope) {
    window_slopes out{long_slope, short_slope, {}};
    // The slope lands at 448 to 575; the zeros before it come from the empty initialiser.
    const auto top = std::ranges::copy(short_slope, out.transition.begin() + (long_window - short_window) / 2).out;
    std::fill(top, out.transition.end(), uint32_t{1} << 31);
    return out;
}

/// Each range of magnitudes has as many fraction bits as its largest power leaves of a 32-bit word.
uint64_t make_power(unsigned m, unsigned quarter) {
    const double power = std::pow(m, 4.0 / 3);
    const auto widen = [](uint64_t value, int fraction_bits) { return value << (power_fraction_bits - fraction_bits); };
    // The largest results just fit: 3 gives at most 7.3 in Q28 and 15 at most 62.2 in Q25.
    if (m >= 16) return widen(mulhi(fix_round(power, 23), quarter_octaves[quarter]), 21);
    const int fraction_bits = m < 4 ? 28 : 25;
    return widen(fix_round(power * std::exp2(quarter / 4.0), fraction_bits), fraction_bits);
}

int32_t make_reflection(int code, int resolution) {
    // The half step keeps the sine's argument short of a quarter turn: at 4 bits, code 7 is
    // divided by 7.5 and code -8 by 8.5.
    const double steps = (1 << (resolution - 1)) + (code < 0 ? 0.5 : -0.5);
    return fix_round(-std::sin(code / steps * pi / 2), 31);
}

}  // namespace

tables::tables()
    : windows{make_slopes(make_sine_window<long_window>(), make_sine_window<short_window>()),
              make_slopes(make_kbd_window<long_window>(4), make_kbd_window<short_window>(6))} {
    for (unsigned book = 0; book < codebooks.size(); ++book) codebooks[book] = huffman_table(book);
    for (unsigned quarter = 0; quarter < powers.size(); ++quarter) {
        for (unsigned m = 0; m < tabled_magnitudes; ++m) powers[quarter][m] = make_power(m, quarter);
    }
    // Masking with 15 stores negative codes by their low four bits, so -1 lands at index 15.
    for (int code = -8; code < 8; ++code) {
        for (const int resolution : {3, 4}) reflections[resolution - 3][code & 15] = make_reflection(code, resolution);
    }
    make_transform(long_transform);
    make_transform(short_transform);
}

}  // namespace jme::aac

const jme::aac::tables& jme::aacdec_tables_init() {
    // Never destroyed: a thread may still be decoding while the process exits.
    static const auto* const shared = new aac::tables;
    return *shared;
}

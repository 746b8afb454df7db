#include "jaacd/spectrum.h"

#include "jaacd/fixed_point.h"

namespace jme::aac {
namespace {

constexpr int escape_mark = 16;
constexpr int max_escape_prefix = 8;
constexpr int unity_scale_factor = 100;
constexpr int coefficient_fraction_bits = 5;

/// Replaces an escape mark by the magnitude that follows it.
bool read_escape(bit_reader& in, int32_t& value) {
    const int prefix = std::countl_one(in.peek(32));
    if (prefix > max_escape_prefix) return false;
    in.skip(prefix + 1);
    const auto escaped = static_cast<int32_t>((1U << (prefix + 4)) + in.read(prefix + 4));
    value = value < 0 ? -escaped : escaped;
    return true;
}

/// The tuple of one symbol. `signs` are the bits behind its codeword. Signs are random, so nothing here branches.
template <tuple_format Format>
void unpack(unsigned symbol, uint32_t signs, int32_t* values) {
    unsigned weight = Format.size == 4 ? Format.base * Format.base * Format.base : Format.base;
#pragma GCC unroll 4
    for (unsigned i = 0; i < Format.size; ++i) {
        int32_t value = static_cast<int32_t>(symbol / weight) - Format.bias;
        if constexpr (Format.bias == 0) {
            const int32_t negative = static_cast<int32_t>(signs) >> 31;
            signs <<= static_cast<int>(value != 0);
            value = (value ^ negative) - negative;
        }
        values[i] = value;
        symbol %= weight;
        weight /= Format.base;
    }
}

template <unsigned Book>
bool read_band(bit_reader& in, const tables& shared, std::span<int32_t> values) {
    constexpr tuple_format format = tuple_formats[Book];
    const huffman_table& table = shared.codebooks[Book];
    for (size_t i = 0; i < values.size(); i += format.size) {
        const uint32_t bits = in.peek(32);
        const auto word = table.find(bits);
        in.skip(word.length_with_signs);
        unpack<format>(word.symbol, bits << word.length, &values[i]);
        if constexpr (Book == escape_codebook) {
            if (magnitude(values[i]) == escape_mark && !read_escape(in, values[i])) return false;
            if (magnitude(values[i + 1]) == escape_mark && !read_escape(in, values[i + 1])) return false;
        }
    }
    return true;
}

/// For codebooks 1 to 11.
constexpr std::array band_readers = {read_band<1>, read_band<2>,  read_band<3>, read_band<4>,
                                     read_band<5>, read_band<6>,  read_band<7>, read_band<8>,
                                     read_band<9>, read_band<10>, read_band<11>};

void add_pulses(channel_stream& channel) {
    for (const auto [position, amplitude] : std::span(channel.pulses).first(channel.pulse_count)) {
        int32_t& value = channel.spectrum[position];
        value += value > 0 ? amplitude : -amplitude;
    }
}

/// m^(4/3) * 2^(quarter/4) beyond the table: m is normalised into [1/2, 1), where a polynomial serves for each half of
/// the octave, and the power of two is put back as a cube root and a shift.
uint64_t large_power(uint32_t m, unsigned quarter) {
    static constexpr int32_t below_sqrt_half[] = {698400169, -1339144152, 1498917403, 594299277, -11003815};
    static constexpr int32_t above_sqrt_half[] = {277160291, -751569244, 1189691531, 667078384, -17467468};
    static constexpr int32_t cube_roots[] = {1704458900, 1352829926, 2147483647};
    static constexpr int exponents[] = {14, 13, 11, 10, 9, 7, 6, 5};

    const int octave = std::countl_zero(m << 17) - 1;
    const auto y = static_cast<int32_t>(m << (17 + octave));
    int32_t power = 0;
    for (const int32_t term : y < sqrt_half_q31 ? below_sqrt_half : above_sqrt_half) power = mulhi(power, y) + term;
    power = mulhi(mulhi(power, cube_roots[octave % 3]) * 8, quarter_octaves[quarter]);
    return static_cast<uint64_t>(power) << (power_fraction_bits - 24 + exponents[octave]);
}

}  // namespace

bool read_spectral_data(bit_reader& in, const tables& shared, channel_stream& channel) {
    const ics_info& info = channel.info;
    channel.spectrum.fill(0);

    // The stream holds a band of all the windows in a group before the next band.
    for (unsigned group = 0, start = 0; group < info.window_groups;
         start += short_window * info.group_length[group++]) {
        for (unsigned sfb = 0; sfb < info.max_sfb; ++sfb) {
            band where = info.band_at(group, start, sfb);
            const codebook book = channel.codebooks[where.index];
            if (!has_spectrum(book)) continue;
            for (unsigned window = 0; window < info.group_length[group]; ++window, where.first += short_window) {
                if (!band_readers[book - 1](in, shared, channel.values(where))) return false;
            }
        }
    }
    add_pulses(channel);
    return true;
}

uint32_t dequant_band(const tables& shared, std::span<int32_t> values, int scale_factor) {
    const int octaves = (scale_factor - unity_scale_factor) >> 2;
    const unsigned quarter = scale_factor & 3;
    // At either limit of the shift every value is saturated or zero already.
    const int shift = std::clamp(power_fraction_bits - coefficient_fraction_bits - octaves, 0, 63);
    const auto& powers = shared.powers[quarter];

    uint32_t magnitudes = 0;
    for (int32_t& value : values) {
        const uint32_t m = magnitude(value);
        const uint64_t power = m < tabled_magnitudes ? powers[m] : large_power(m, quarter);
        const auto scaled = static_cast<int32_t>(std::min<uint64_t>(power >> shift, INT32_MAX));
        const int32_t negative = value >> 31;
        value = (scaled ^ negative) - negative;
        magnitudes |= scaled;
    }
    return magnitudes;
}

void dequant_channel(const tables& shared, channel_stream& channel) {
    channel.magnitudes = 0;
    channel.info.for_each_band([&](const band& where) {
        const codebook book = channel.codebooks[where.index];
        // A band without a spectrum is all zeros, unless a pulse fell into it.
        if (has_spectrum(book) || (book == zero_codebook && channel.pulse_count > 0)) {
            channel.magnitudes |= dequant_band(shared, channel.values(where), channel.scale_factors[where.index]);
        }
    });
}

}  // namespace jme::aac

/*
 * Parses what comes ahead of a channel's spectral data into a `channel_stream`. For a pair,
 * read_pair_header runs first and may fill the window layout of both channels; read_ics_side_info
 * then runs for each channel. Its steps keep bitstream order and lean on each other: the layout
 * sizes the sections, the sections give each band its codebook, and the codebook decides what the
 * scale-factor pass reads. Fields that are not kept are still skipped, so that the next ones line
 * up.
 */
#include "jaacd/channel_stream.h"

#include <algorithm>

namespace jme::aac {
namespace {

constexpr unsigned max_tns_coefficients = 60;

/// The first noise energy of a channel is a plain field, counted from this far below the global gain.
constexpr int first_noise_offset = 90 + 256;
constexpr unsigned first_noise_bits = 9;

// Window 0 opens the first group, which the defaults of `ics_info` already count. A set flag adds
// a window to the current group and a clear one opens another: 1,1,0,1,1,1,1 gives groups of 3 and
// 5.
void read_grouping(bit_reader& in, ics_info& info) {
    for (unsigned window = 1; window < short_windows; ++window) {
        if (!in.flag()) ++info.window_groups;
        ++info.group_length[info.window_groups - 1];
    }
}

/// Prediction belongs to the Main profile.
void skip_prediction(bit_reader& in, const rate_layout& rate, unsigned max_sfb) {
    if (const bool reset = in.flag(); reset) in.skip(5);
    in.skip(std::min(max_sfb, rate.max_prediction_bands));
}

bool read_ics_info(bit_reader& in, const rate_layout& rate, ics_info& info) {
    // read_grouping counts up from these defaults, so the values of an earlier block must go
    // first.
    info = {};
    in.skip(1);
    info.sequence = static_cast<window_sequence>(in.read(2));
    info.window_shape = in.read(1);
    if (info.is_short()) {
        info.bands = rate.short_bands;
        info.max_sfb = in.read(4);
        read_grouping(in, info);
    } else {
        info.bands = rate.long_bands;
        info.max_sfb = in.read(6);
        if (in.flag()) skip_prediction(in, rate, info.max_sfb);
    }
    // Band edges are looked up by this number, and 6 bits can reach 63.
    return info.max_sfb <= info.bands.count();
}

bool read_section_data(bit_reader& in, channel_stream& channel) {
    const ics_info& info = channel.info;
    const unsigned length_bits = info.is_short() ? 3 : 5;
    const unsigned length_escape = (1U << length_bits) - 1;

    auto next = channel.codebooks.begin();
    for (unsigned group = 0; group < info.window_groups; ++group) {
        for (unsigned left = info.max_sfb; left > 0;) {
            const auto book = static_cast<codebook>(in.read(4));
            unsigned length = 0;
            // A field at its maximum means that the run goes on: with 5 bits, 31 then 9 makes 40
            // bands, and exactly 31 needs a 0 after it.
            do {
                length = in.read(length_bits);
                // Tested before the fill, so that no run leaves its group. A length of 0 makes no
                // progress, so the input test also guards against looping on exhausted input.
                if (length > left || !in.ok()) return false;
                next = std::fill_n(next, length, book);
                left -= length;
            } while (length == length_escape);
        }
    }
    return true;
}

// Spectral, noise and intensity bands each continue a running total of their own, so a difference
// is from the last band of the same kind. Other bands read nothing and store 0.
void read_scale_factors(bit_reader& in, const huffman_table& table, int global_gain, channel_stream& channel) {
    const auto read_difference = [&] {
        const auto word = table.find(in.peek(32));
        in.skip(word.length);
        return word.symbol - tuple_formats[scale_factor_codebook].bias;
    };

    int scale_factor = global_gain;
    int noise_energy = global_gain - first_noise_offset;
    int intensity_position = 0;
    channel.has_noise = channel.has_intensity = false;
    for (unsigned i = 0; i < channel.info.coded_bands(); ++i) {
        const codebook book = channel.codebooks[i];
        int value = 0;
        if (has_spectrum(book)) {
            value = scale_factor += read_difference();
        } else if (book == noise_codebook) {
            // `has_noise` doubles as the mark that the plain first value is past. With a gain of
            // 100, a field of 300 gives 100 - 346 + 300 = 54.
            value = noise_energy += channel.has_noise ? read_difference() : static_cast<int>(in.read(first_noise_bits));
            channel.has_noise = true;
        } else if (is_intensity(book)) {
            value = intensity_position += read_difference();
            channel.has_intensity = true;
        }
        channel.scale_factors[i] = static_cast<int16_t>(value);
    }
}

bool read_pulse_data(bit_reader& in, channel_stream& channel) {
    const unsigned count = in.read(2) + 1;
    const unsigned start_band = in.read(6);
    if (channel.info.is_short()) {
        in.skip(count * (5 + 4));
        return true;
    }
    if (start_band >= channel.info.bands.count()) return false;

    unsigned position = channel.info.bands.edges[start_band];
    for (pulse& next : std::span(channel.pulses).first(count)) {
        position += in.read(5);
        next = {position, static_cast<int>(in.read(4))};
    }
    channel.pulse_count = count;
    // The offsets add up and never go back, so testing the last position covers them all.
    return position < long_window;
}

/// `coded_order` may be above what the profile allows; the surplus coefficients are dropped.
void read_tns_coefficients(bit_reader& in, const tables& shared, unsigned resolution, unsigned coded_order,
                           tns_filter& filter) {
    filter.order = std::min(coded_order, tns_filter::max_order);
    filter.downward = in.flag();
    const unsigned bits = resolution - in.read(1);
    for (unsigned i = 0; i < filter.order; ++i) {
        // Shifting up and back extends the sign: the 3 bits 101 become -3, which the mask turns
        // into index 13. The table goes by resolution, even when the codes are one bit shorter.
        const int32_t code = static_cast<int32_t>(in.read(bits) << (32 - bits)) >> (32 - bits);
        filter.reflections[i] = shared.reflections[resolution - 3][code & 15];
    }
    in.skip((coded_order - filter.order) * bits);
}

bool read_tns_data(bit_reader& in, const tables& shared, channel_stream& channel) {
    struct field_widths {
        unsigned filters, length, order;
    };
    const bool is_short = channel.info.is_short();
    const auto widths = is_short ? field_widths{1, 4, 3} : field_widths{2, 6, 5};

    unsigned coefficients = 0;
    for (unsigned window = 0; window < (is_short ? short_windows : 1); ++window) {
        const unsigned filters = in.read(widths.filters);
        const unsigned resolution = filters > 0 ? 3 + in.read(1) : 0;
        for (unsigned i = 0, top = channel.info.bands.count(); i < filters; ++i) {
            // Filters are laid from the highest band down, each starting where the last ended, and
            // the clamp stops them at band 0. An order of 0 moves `top` but stores no filter.
            const unsigned bottom = top - std::min(in.read(widths.length), top);
            if (const unsigned order = in.read(widths.order); order > 0) {
                tns_filter& filter = channel.tns_filters[channel.tns_filter_count++];
                filter = {.window = window, .top = top, .bottom = bottom};
                read_tns_coefficients(in, shared, resolution, order, filter);
                coefficients += order;
            }
            top = bottom;
        }
    }
    // Dropped coefficients count too. Only a long window can exceed the limit: 3 filters of 31
    // make 93, but 8 short ones of 7 make 56.
    return coefficients <= max_tns_coefficients;
}

/// Gain control belongs to the SSR profile.
void skip_gain_control_data(bit_reader& in, window_sequence sequence) {
    struct layout {
        unsigned windows, first_location_bits, later_location_bits;
    };
    static constexpr layout layouts[] = {{1, 5, 0}, {2, 4, 2}, {8, 2, 2}, {2, 4, 5}};
    const auto [windows, first_bits, later_bits] = layouts[static_cast<size_t>(sequence)];

    for (unsigned bands = in.read(2); bands > 0; --bands) {
        for (unsigned window = 0; window < windows; ++window) {
            const unsigned adjustments = in.read(3);
            // For long_start, 2 adjustments in the first window and 1 in the second skip 2 * 8 + 1
            // * 6 = 22 bits.
            in.skip(adjustments * (4 + (window == 0 ? first_bits : later_bits)));
        }
    }
}

}  // namespace

bool read_pair_header(bit_reader& in, const rate_layout& rate, channel_element& pair) {
    pair.common_window = in.flag();
    if (!pair.common_window) return true;

    ics_info& info = pair.channels[0].info;
    if (!read_ics_info(in, rate, info)) return false;
    pair.channels[1].info = info;

    pair.mid_side = static_cast<mid_side_mode>(in.read(2));
    if (pair.mid_side == mid_side_mode::by_band) {
        for (unsigned i = 0; i < info.coded_bands(); ++i) pair.ms_used[i] = in.flag();
    }
    return true;
}

bool read_ics_side_info(bit_reader& in, const tables& shared, const rate_layout& rate, bool common_window,
                        channel_stream& channel) {
    const int global_gain = static_cast<int>(in.read(8));
    if (!common_window && !read_ics_info(in, rate, channel.info)) return false;
    if (!read_section_data(in, channel)) return false;
    read_scale_factors(in, shared.codebooks[scale_factor_codebook], global_gain, channel);

    // read_tns_data appends at its count, and a clear flag below leaves either at 0.
    channel.pulse_count = channel.tns_filter_count = 0;
    if (in.flag() && !read_pulse_data(in, channel)) return false;
    channel.has_tns = in.flag();
    if (channel.has_tns && !read_tns_data(in, shared, channel)) return false;
    if (in.flag()) skip_gain_control_data(in, channel.info.sequence);
    return true;
}

}  // namespace jme::aac

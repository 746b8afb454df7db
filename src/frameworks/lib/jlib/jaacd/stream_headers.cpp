/*
 * Parses the ADTS, ADIF and program_config_element headers into a rate index and a channel count.
 * The readers consume fields in stream order from the caller's bit reader, and the ADTS and
 * program readers pass over their whole header before they judge it. An ADIF header is a short
 * prefix followed by program elements, so its reader builds on the one for those.
 */
#include "jaacd/stream_headers.h"

#include "jaacd/standard_tables.h"

namespace jme::aac {
namespace {

constexpr uint32_t adts_sync_word = 0xfff;
constexpr std::string_view adif_id = "ADIF";

// The four-bit index can reach 15, so this also keeps later lookups in rate_layouts within bounds.
bool is_supported(unsigned profile, unsigned rate_index) {
    return profile == lc_profile && rate_index < rate_layouts.size();
}

void skip_if_present(bit_reader& in, unsigned bits) {
    if (in.flag()) in.skip(bits);
}

}  // namespace

std::optional<adts_header> read_adts_header(bit_reader& in) {
    const uint32_t sync_word = in.read(12);
    in.skip(1);  // ID
    const unsigned layer = in.read(2);
    const bool protection_absent = in.flag();
    const unsigned profile = in.read(2);
    const unsigned rate_index = in.read(4);
    in.skip(1);  // private bit
    const int channel_configuration = static_cast<int>(in.read(3));
    in.skip(4 + 13 + 11);  // copyright bits, frame length, buffer fullness
    const unsigned blocks = in.read(2) + 1;
    // With several blocks the header lists where the later ones begin, ahead of its own CRC.
    if (!protection_absent) in.skip(crc_bits * blocks);

    if (sync_word != adts_sync_word || layer != 0 || !is_supported(profile, rate_index)) return std::nullopt;
    // Configuration 7 means eight channels, while the other values equal their count. With a
    // single block the CRC was already skipped above, so none is expected behind the block.
    return adts_header{
        {rate_index, channel_configuration == 7 ? 8 : channel_configuration}, blocks, !protection_absent && blocks > 1};
}

bool starts_with_adif_id(byte_span data) {
    return text_of(data).starts_with(adif_id);
}

std::optional<stream_config> read_adif_header(bit_reader& in) {
    // The id is skipped unchecked; starts_with_adif_id is the test for it.
    in.skip(8 * adif_id.size());
    skip_if_present(in, 72);  // copyright identification
    in.skip(2);               // original, home
    const bool variable_rate = in.flag();
    in.skip(23);  // bit rate
    const unsigned programs = in.read(4) + 1;
    if (!variable_rate) in.skip(20);  // buffer fullness

    auto total = read_pce(in);
    for (unsigned i = 1; total && i < programs; ++i) {
        const auto program = read_pce(in);
        if (!program || program->rate_index != total->rate_index) return std::nullopt;
        total->channels += program->channels;
    }
    return total;
}

std::optional<stream_config> read_pce(bit_reader& in) {
    in.skip(4);  // instance tag
    const unsigned profile = in.read(2);
    const unsigned rate_index = in.read(4);
    const unsigned front = in.read(4);
    const unsigned side = in.read(4);
    const unsigned back = in.read(4);
    const unsigned lfe = in.read(2);
    const unsigned data = in.read(3);
    const unsigned coupling = in.read(4);
    for (const unsigned mixdown_bits : {4, 4, 3}) skip_if_present(in, mixdown_bits);

    int channels = static_cast<int>(lfe);
    // Front, side and back entries share one layout, a pair flag and a four-bit tag, so one loop
    // covers them. A single and a pair in front, a pair behind and one LFE make 3 + 2 + 1 = 6
    // channels.
    for (unsigned i = 0; i < front + side + back; ++i) {
        const bool is_pair = in.flag();
        channels += is_pair ? 2 : 1;
        in.skip(4);
    }
    // Coupling entries are a bit longer than the others, as they carry a flag beside the tag.
    in.skip(4 * (lfe + data) + 5 * coupling);
    in.align();
    const unsigned comment_size = in.read(8);
    in.skip(8 * comment_size);

    if (!is_supported(profile, rate_index) || coupling > 0) return std::nullopt;
    return stream_config{rate_index, channels};
}

}  // namespace jme::aac

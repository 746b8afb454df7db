#include "jaacd/aacdec.h"

#include "jaacd/spectrum.h"

namespace jme {
namespace {

using enum aacdec_result;

enum class element_id { single_channel, channel_pair, coupling_channel, lfe, data_stream, program_config, fill, end };

constexpr unsigned instance_tag_bits = 4;

/// Bits past the end read as zeros, which may well look wrong; the cause to report is then the missing input.
aacdec_result verdict(const bit_reader& in, bool valid, aacdec_result otherwise) {
    if (!in.ok()) return truncated;
    return valid ? ok : otherwise;
}

void skip_data_stream(bit_reader& in) {
    in.skip(instance_tag_bits);
    const bool aligned = in.flag();
    unsigned size = in.read(8);
    if (size == 255) size += in.read(8);
    if (aligned) in.align();
    in.skip(8 * size);
}

void skip_fill(bit_reader& in) {
    unsigned size = in.read(4);
    if (size == 15) size = 14 + in.read(8);
    in.skip(8 * size);
}

/// Reads an element up to its channel streams, if it has any.
bool read_element(bit_reader& in, element_id id, const aac::rate_layout& rate, aac::channel_element& element) {
    element.channel_count = 0;
    element.common_window = false;
    switch (id) {
        case element_id::single_channel:
        case element_id::lfe:
            element.channel_count = 1;
            in.skip(instance_tag_bits);
            break;
        case element_id::channel_pair:
            element.channel_count = 2;
            in.skip(instance_tag_bits);
            return aac::read_pair_header(in, rate, element);
        case element_id::coupling_channel: return false;
        case element_id::data_stream: skip_data_stream(in); break;
        case element_id::program_config: aac::read_pce(in); break;
        case element_id::fill: skip_fill(in); break;
        case element_id::end: break;
    }
    return true;
}

}  // namespace

aacdec_result aacdec_state::read_channels(bit_reader& in) {
    for (aac::channel_stream& channel : std::span(element_.channels).first(element_.channel_count)) {
        const bool valid = aac::read_ics_side_info(in, tables_, *rate_, element_.common_window, channel) &&
                           aac::read_spectral_data(in, tables_, channel);
        if (const auto result = verdict(in, valid, bad_element); result != ok) return result;
        tns_used_ |= channel.has_tns;
        pns_used_ |= channel.has_noise;
    }
    return ok;
}

/// Reads each element into `element_`. After one with channels it calls `on_channels` with the number of the first.
aacdec_result aacdec_state::read_block(bit_reader& in, int channel_limit, auto on_channels) {
    for (int first_channel = 0;;) {
        const auto id = static_cast<element_id>(in.read(3));
        const bool valid = read_element(in, id, *rate_, element_);
        if (const auto result = verdict(in, valid, bad_element); result != ok || id == element_id::end) return result;

        const int count = static_cast<int>(element_.channel_count);
        if (count == 0) continue;
        if (count > channel_limit - first_channel) return bad_channel_count;
        if (const auto result = read_channels(in); result != ok) return result;
        on_channels(first_channel);
        first_channel += count;
    }
}

void aacdec_state::synthesise(int first_channel, std::span<int16_t> pcm) {
    const unsigned count = element_.channel_count;
    for (unsigned i = 0; i < count; ++i) aac::dequant_channel(tables_, element_.channels[i]);
    aac::mid_side_stereo(element_);
    for (unsigned i = 0; i < count; ++i) aac::pns_channel(element_, i, noise_);
    aac::intensity_stereo(element_);
    for (unsigned i = 0; i < count; ++i) {
        aac::channel_stream& channel = element_.channels[i];
        aac::tns_channel(channel);
        outputs_[first_channel + i].imdct_channel(tables_, channel, pcm.subspan(first_channel + i), channels_);
    }
}

aacdec_result aacdec_state::count_channels(bit_reader in) {
    int total = 0;
    const auto result = read_block(in, INT32_MAX, [&](int) { total += static_cast<int>(element_.channel_count); });
    if (result != ok) return result;
    if (total == 0) return no_channels;
    channels_ = total;
    channels_counted_ = true;
    return ok;
}

aacdec_result aacdec_state::begin_adts_frame(byte_span input, bit_reader& in) {
    const auto start = aacdec_find_sync(input);
    if (!start) return truncated;
    in.skip(uint64_t{8} * *start);
    const auto header = aac::read_adts_header(in);
    if (const auto result = verdict(in, header.has_value(), bad_adts_header); result != ok) return result;

    rate_ = &aac::rate_layouts[header->config.rate_index];
    profile_ = aac::lc_profile;
    adts_blocks_left_ = header->blocks;
    adts_block_crcs_ = header->block_crcs;
    if (!channels_counted_) channels_ = header->config.channels;
    return ok;
}

/// Leaves `in` at the start of the next raw data block.
aacdec_result aacdec_state::read_framing(byte_span input, bit_reader& in) {
    if (form_ == stream_form::unknown) {
        if (input.size() < 4) return truncated;
        form_ = aac::starts_with_adif_id(input) ? stream_form::adif : stream_form::adts;
    }
    if (form_ == stream_form::adif && !rate_) {
        const auto config = aac::read_adif_header(in);
        const bool valid = config && aac::starts_with_adif_id(input);
        if (const auto result = verdict(in, valid, bad_adif_header); result != ok) return result;
        rate_ = &aac::rate_layouts[config->rate_index];
        profile_ = aac::lc_profile;
        channels_ = config->channels;
    }
    if (form_ == stream_form::adts) {
        if (adts_blocks_left_ == 0) {
            if (const auto result = begin_adts_frame(input, in); result != ok) return result;
        }
        // A block that fails is used up too, so that the next call looks for the next one.
        --adts_blocks_left_;
        if (channels_ == 0) return count_channels(in);
    }
    return ok;
}

aacdec_result aacdec_decode(aacdec_state& decoder, byte_span& input, std::span<int16_t> pcm) {
    bit_reader in(input);
    if (const auto result = decoder.read_framing(input, in); result != ok) return result;

    const int channels = decoder.channels_;
    if (channels < 1 || channels > aacdec_state::max_channels || pcm.size() < channels * aacdec_state::block_samples) {
        return bad_channel_count;
    }
    decoder.tns_used_ = decoder.pns_used_ = false;
    const auto result = decoder.read_block(in, channels, [&](int first) { decoder.synthesise(first, pcm); });
    if (result != ok) return result;

    in.align();
    if (decoder.form_ == aacdec_state::stream_form::adts && decoder.adts_block_crcs_) {
        in.skip(std::min<uint64_t>(aac::crc_bits, in.remaining()));
    }
    input = input.subspan(static_cast<size_t>(in.position() / 8));
    return ok;
}

aacdec_result aacdec_set_raw_params(aacdec_state& decoder, bool keep, const aac_frame_info& params) {
    decoder.form_ = aacdec_state::stream_form::raw;
    if (!keep) {
        const auto rate = std::ranges::find(aac::rate_layouts, params.sample_rate, &aac::rate_layout::sample_rate);
        if (rate == aac::rate_layouts.end()) return unknown_rate;
        decoder.rate_ = &*rate;
        decoder.channels_ = params.channels;
        decoder.profile_ = params.profile;
    }
    return decoder.profile_ == aac::lc_profile ? ok : bad_raw_params;
}

aac_frame_info aacdec_get_frame_info(const aacdec_state& decoder) {
    const uint32_t sample_rate = decoder.rate_ ? decoder.rate_->sample_rate : 0;
    return {.channels = decoder.channels_,
            .sample_rate = sample_rate,
            .output_sample_rate = sample_rate,
            .output_samples = static_cast<int>(decoder.channels_ * aacdec_state::block_samples),
            .profile = decoder.profile_,
            .tns_used = decoder.tns_used_,
            .pns_used = decoder.pns_used_};
}

void aacdec_flush(aacdec_state& decoder) {
    decoder.adts_blocks_left_ = 0;
    decoder.tns_used_ = decoder.pns_used_ = false;
    decoder.outputs_.fill({});
}

std::optional<size_t> aacdec_find_sync(byte_span data) {
    const auto found = std::ranges::adjacent_find(data, [](uint8_t a, uint8_t b) { return a == 0xff && b >= 0xf0; });
    if (found == data.end()) return std::nullopt;
    return found - data.begin();
}

}  // namespace jme

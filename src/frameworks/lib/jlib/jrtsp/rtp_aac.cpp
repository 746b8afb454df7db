#include "jrtsp/rtp_aac.h"

#include "jcore/container/bits.h"
#include "jmedia_format/audio_aac.h"

namespace jme {
namespace {

constexpr uint8_t max_field_length = 32;

}  // namespace

void rtp_aac_encode(rtp_packet_list& packets, rtp_header header, byte_span adts_frame) {
    if (adts_frame.size() <= aac_adts_header_size) return;
    const byte_span unit = adts_frame.subspan(aac_adts_header_size);
    if (unit.size() > aac_adts_max_payload) return;

    constexpr rtp_aac_layout layout;
    constexpr uint8_t header_bits = layout.size_length + layout.index_length;
    const size_t au_header = unit.size() << layout.index_length;
    header.marker = true;
    packets.push_back(
        {header, {0, header_bits, static_cast<uint8_t>(au_header >> 8), static_cast<uint8_t>(au_header)}, unit});
}

rtp_aac_decoder::rtp_aac_decoder(rtp_aac_layout layout) : layout_(layout) {
    layout_.size_length = std::clamp<uint8_t>(layout.size_length, 1, max_field_length);
}

std::span<const byte_span> rtp_aac_decoder::append(const rtp_packet& packet) {
    units_.clear();
    if (!sequence_.follows(packet.header.seq)) fragments_timestamp_.reset();

    byte_reader in(packet.payload);
    const uint16_t header_bits = in.be16();
    bit_reader headers(in.take((header_bits + 7) / 8));
    for (bool first = true; !in.empty(); first = false) {
        const uint32_t size = headers.read(layout_.size_length);
        headers.skip(first ? layout_.index_length : layout_.index_delta_length);
        if (headers.position() > header_bits || size > aac_adts_max_payload) break;
        if (size > in.remaining()) {
            if (headers.position() == header_bits && first) add_fragment(packet.header.timestamp, size, in.rest());
            break;
        }
        if (size > 0) units_.push_back(in.take(size));
    }
    return units_;
}

/// Every fragment states the size of the whole unit, so one that lacks a fragment never comes out even.
void rtp_aac_decoder::add_fragment(uint32_t timestamp, size_t unit_size, byte_span fragment) {
    if (fragments_timestamp_ != timestamp) fragments_.clear();
    fragments_timestamp_ = timestamp;
    byte_writer(fragments_).put(fragment);
    if (fragments_.size() < unit_size) return;
    if (fragments_.size() == unit_size) units_.emplace_back(fragments_);
    fragments_timestamp_.reset();
}

}  // namespace jme

/*
 * Turns received bytes into a header and a payload view, and a header to be sent into bytes.
 * Neither way copies the media, so the caller's buffer must outlive the packet.
 */
#include "jrtsp/rtp_packet.h"

namespace jme {
namespace {

constexpr uint8_t padding_bit = 0x20;
constexpr uint8_t extension_bit = 0x10;
constexpr uint8_t csrc_count_mask = 0x0f;
constexpr uint8_t marker_bit = 0x80;
constexpr uint8_t payload_type_mask = 0x7f;
constexpr size_t word_size = 4;

}  // namespace

bool rtp_looks_like_packet(byte_span data) {
    return !data.empty() && rtp_is_version_2(data[0]);
}

std::optional<rtp_packet> rtp_parse(byte_span data) {
    if (!rtp_looks_like_packet(data)) return std::nullopt;
    byte_reader in(data);
    const uint8_t flags = in.u8();
    const uint8_t type = in.u8();
    // Initializers in braces run in order, so these reads follow the order of the fields in the
    // packet.
    const rtp_header header{.payload_type = static_cast<uint8_t>(type & payload_type_mask),
                            .marker = (type & marker_bit) != 0,
                            .seq = in.be16(),
                            .timestamp = in.be32(),
                            .ssrc = in.be32()};
    in.skip(word_size * (flags & csrc_count_mask));
    if (flags & extension_bit) {
        in.skip(2);  // the profile's own number
        in.skip(word_size * in.be16());
    }
    // The last byte of a padded packet counts the padding, itself included: 20 bytes left with a 4
    // at the end give a payload of 16.
    const size_t padding = flags & padding_bit ? data.back() : 0;
    if (in.remaining() <= padding) return std::nullopt;
    return rtp_packet{header, in.take(in.remaining() - padding)};
}

rtp_out_packet::rtp_out_packet(const rtp_header& header, std::initializer_list<uint8_t> prefix, byte_span body)
    : body_(body) {
    span_writer out(head_);
    out.u8(rtp_version_2).u8(header.payload_type | (header.marker ? marker_bit : 0));
    out.be16(header.seq).be32(header.timestamp).be32(header.ssrc).put(prefix);
    head_size_ = out.size();
}

void rtp_out_packet::set_marker() {
    // Works on the finished bytes, so a packet can be marked after it has been listed.
    head_[1] |= marker_bit;
}

}  // namespace jme

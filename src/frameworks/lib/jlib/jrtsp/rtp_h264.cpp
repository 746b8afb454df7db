/*
 * Cuts samples of length-prefixed H.264 units into RTP packets, and joins received payloads into
 * such samples again. On the way out, the packets hold views of the sample, which must outlive
 * them, and one running header numbers them. On the way in, `rtp_decode_append` leads a payload
 * through `begin_unit`, `extend_unit` and `end_unit`; what lies in `buffer_` past `whole_size_` is
 * the unfinished unit. A caller asks `ends_before` first, and calls `rtp_decode_delete` once it
 * has taken a picture.
 */
#include "jrtsp/rtp_h264.h"

#include <cassert>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtp__packet");

namespace jme {
namespace {

constexpr uint8_t stap_a = 24;
constexpr uint8_t fu_a = 28;
constexpr uint8_t kind_mask = 0x1f;
constexpr uint8_t priority_mask = 0x60;
constexpr uint8_t fragment_start = 0x80;
constexpr uint8_t fragment_end = 0x40;
constexpr size_t fragment_header_size = 2;

uint8_t kind_of(uint8_t nal_header) {
    return nal_header & kind_mask;
}

void add_fragments(rtp_packet_list& packets, rtp_header& header, size_t mtu, byte_span unit) {
    // The caller's assert keeps this above zero; an `mtu` of 1012 leaves 998 bytes. A unit comes
    // here only when it is longer than `mtu` - 12, so it makes at least two pieces, and no packet
    // is both start and end.
    const size_t piece_size = mtu - rtp_header::size - fragment_header_size;
    // The unit's header byte is not sent as such: its upper bits travel here, its type in the
    // fragment byte. 0x65 gives 0x7c here, then 0x85, 0x05 and 0x45 for the first, a middle and
    // the last piece.
    const auto indicator = static_cast<uint8_t>((unit[0] & ~kind_mask) | fu_a);
    byte_reader rest(unit.subspan(1));
    for (uint8_t start = fragment_start; !rest.empty(); start = 0, ++header.seq) {
        const byte_span piece = rest.take(std::min(piece_size, rest.remaining()));
        const auto fragment = static_cast<uint8_t>(start | (rest.empty() ? fragment_end : 0) | kind_of(unit[0]));
        packets.push_back({header, {indicator, fragment}, piece});
    }
}

/// The units of an aggregation packet, up to the first that is cut short.
void for_each_aggregated(byte_span payload, auto visit) {
    for (byte_reader in(payload.subspan(1)); !in.empty();) {
        // A unit of length 0 is skipped, as the visitors read `unit[0]`.
        if (const byte_span unit = in.take(in.be16()); !unit.empty()) visit(unit);
    }
}

/// A slice begins with the number of its first macroblock, and 0 is coded as a single set bit.
bool is_first_idr_slice(uint8_t nal_header, byte_span slice_data) {
    return kind_of(nal_header) == h264_nal_idr && !slice_data.empty() && (slice_data[0] & 0x80) != 0;
}

}  // namespace

void rtp_encode_create_packet(rtp_packet_list& packets, rtp_header first, size_t mtu, byte_span sample,
                              byte_span ahead) {
    assert(mtu > rtp_header::size + fragment_header_size);
    const size_t before = packets.size();
    rtp_header header = first;
    for (const byte_span units_of : {ahead, sample}) {
        const h264_nal_units units(units_of);
        if (!units.complete()) JME_ERR("rtp_encode_create_packet(sample_len[%zu]) meet invalid nal.", units_of.size());
        for (const byte_span unit : units) {
            // With an `mtu` of 1012, a unit of 1000 bytes still goes whole and one of 1001 is
            // split.
            if (rtp_header::size + unit.size() > mtu) {
                add_fragments(packets, header, mtu, unit);
            } else {
                packets.push_back({header, {}, unit});
                ++header.seq;
            }
        }
    }
    // A call that added nothing must not mark the last packet of an earlier sample, nor touch the
    // back of an empty list.
    if (packets.size() > before) packets.back().set_marker();
}

bool rtp_h264_is_parameter_set(byte_span payload) {
    return h264_nal_type(payload) == h264_nal_sps || h264_nal_type(payload) == h264_nal_pps;
}

bool rtp_h264_starts_idr(byte_span payload) {
    switch (kind_of(payload[0])) {
        case stap_a: {
            bool found = false;
            for_each_aggregated(payload,
                                [&](byte_span unit) { found |= is_first_idr_slice(unit[0], unit.subspan(1)); });
            return found;
        }
        case fu_a:
            // A fragment has the unit's type in its second byte, and only the start fragment holds
            // the first byte of the slice.
            return payload.size() > fragment_header_size && (payload[1] & fragment_start) != 0 &&
                   is_first_idr_slice(payload[1], payload.subspan(fragment_header_size));
        default: return is_first_idr_slice(payload[0], payload.subspan(1));
    }
}

bool rtp_decode_append(rtp_h264_decoder& decoder, const rtp_packet& packet) {
    const uint8_t kind = kind_of(packet.payload[0]);
    // `follows` has to note every sequence number, so it stands first: behind the test of `kind`
    // it would be skipped for whole units, and the next fragment would look like a loss.
    const bool continues = decoder.sequence_.follows(packet.header.seq) && kind == fu_a;
    if (decoder.in_unit() && !continues) {
        JME_WARN("rtp_decode_append(seq[%u]) meet error, ignore [%zu] bytes.", packet.header.seq,
                 decoder.buffer_.size() - decoder.whole_size_);
        decoder.drop_unit();
        decoder.skipping_ = true;
    }
    decoder.timestamp_ = packet.header.timestamp;

    if (kind == fu_a) {
        decoder.add_fragment(packet.payload);
    } else if (kind == stap_a) {
        for_each_aggregated(packet.payload, [&](byte_span unit) { decoder.add_unit(unit); });
    } else if (kind < stap_a) {
        decoder.add_unit(packet.payload);
    }
    // Some senders mark every unit. Their parameter sets still belong with the picture that follows.
    return packet.header.marker && decoder.has_slice_ && !decoder.in_unit();
}

// `sequence_` and `skipping_` stay as they are, so a gap between two pictures is still noticed.
void rtp_decode_delete(rtp_h264_decoder& decoder) {
    decoder.buffer_.clear();
    decoder.whole_size_ = 0;
    decoder.has_slice_ = decoder.key_ = false;
}

void rtp_h264_decoder::add_unit(byte_span unit) {
    begin_unit(unit[0]);
    if (extend_unit(unit.subspan(1))) end_unit();
}

void rtp_h264_decoder::add_fragment(byte_span payload) {
    if (payload.size() < fragment_header_size) {
        drop_unit();
        return;
    }
    const uint8_t fragment = payload[1];
    if (fragment & fragment_start) {
        // Rebuilds the header byte that the sender split up: 0x7c and 0x85 give 0x60 | 0x05 =
        // 0x65.
        begin_unit((payload[0] & priority_mask) | kind_of(fragment));
    } else if (!in_unit()) {
        // Only the first stray fragment of a run is logged; the flag holds until `begin_unit`
        // clears it.
        if (std::exchange(skipping_, true)) return;
        JME_WARN("rtp_decode_append() %s.", fragment & fragment_end ? "ending pack arrived, but have any ready data now"
                                                                    : "meet middle data but missing first pack");
        return;
    }
    if (extend_unit(payload.subspan(fragment_header_size)) && (fragment & fragment_end)) end_unit();
}

void rtp_h264_decoder::begin_unit(uint8_t nal_header) {
    // A start fragment may follow in sequence on a unit that never got its end, which is then
    // given up here.
    drop_unit();
    skipping_ = false;
    // The zeros keep the place of the length, which is known only when `end_unit` has the last
    // piece.
    byte_writer(buffer_).zeros(h264_length_size).u8(nal_header);
}

bool rtp_h264_decoder::extend_unit(byte_span bytes) {
    // The limit counts the whole units too. They survive the drop, and `skipping_` keeps the rest
    // of the fragments from being logged.
    if (buffer_.size() + bytes.size() > max_picture_size) {
        JME_WARN("rtp_decode_append() drops a unit: the picture exceeds %zu bytes.", max_picture_size);
        drop_unit();
        skipping_ = true;
        return false;
    }
    byte_writer(buffer_).put(bytes);
    return true;
}

void rtp_h264_decoder::end_unit() {
    const auto unit = std::span(buffer_).subspan(whole_size_);
    span_writer(unit).be32(static_cast<uint32_t>(unit.size() - h264_length_size));
    const uint8_t kind = kind_of(unit[h264_length_size]);
    // Parameter sets lie outside this range, so a marker on one of them does not complete a
    // picture.
    has_slice_ |= kind >= h264_nal_slice && kind <= h264_nal_idr;
    key_ |= kind == h264_nal_idr;
    // From here on the unit counts as whole: `in_unit` turns false and `drop_unit` can no longer
    // remove it.
    whole_size_ = buffer_.size();
}

}  // namespace jme

// H.264 in RTP (RFC 6184, packetization mode 1). A sample is a run of NAL units, each behind a 4-byte length.
#pragma once

#include "jrtsp/rtp_packet.h"

namespace jme {

inline constexpr size_t rtp_video_mtu = 1012;

/// Appends the packets of a sample: one for each unit that fits `mtu`, FU-A fragments for the others, the marker on the
/// last. They are numbered from `first.seq`. A length that runs past the sample ends it. The units of `ahead`, such as
/// parameter sets that came on their own, go first, as part of the same picture.
void rtp_encode_create_packet(rtp_packet_list& packets, rtp_header first, size_t mtu, byte_span sample,
                              byte_span ahead = {});

/// Whether a payload is a lone SPS or PPS.
bool rtp_h264_is_parameter_set(byte_span payload);

/// Whether a payload holds the beginning of an IDR picture, where a decoder can start.
bool rtp_h264_starts_idr(byte_span payload);

/// Joins packets into pictures, in a buffer that it reuses. A loss costs only the units that it touches. One owner.
class rtp_h264_decoder {
public:
    static constexpr size_t max_picture_size = 8 << 20;

    /// The whole units collected so far, as a sample.
    byte_span nal() const { return byte_span(buffer_).first(whole_size_); }
    uint32_t timestamp() const { return timestamp_; }
    bool key() const { return key_; }

    /// Whether `packet` belongs to another picture than `nal()`, whose marker then never came. Take it first.
    bool ends_before(const rtp_packet& packet) const {
        return whole_size_ > 0 && packet.header.timestamp != timestamp_;
    }

    /// True when the packet completes the picture.
    friend bool rtp_decode_append(rtp_h264_decoder& decoder, const rtp_packet& packet);

    /// Forgets the picture, once it has been taken.
    friend void rtp_decode_delete(rtp_h264_decoder& decoder);

private:
    bool in_unit() const { return buffer_.size() > whole_size_; }
    void add_unit(byte_span unit);
    void add_fragment(byte_span payload);
    void begin_unit(uint8_t nal_header);
    bool extend_unit(byte_span bytes);
    void end_unit();
    void drop_unit() { buffer_.resize(whole_size_); }

    byte_vector buffer_;  ///< the whole units, then the one that is being collected
    size_t whole_size_ = 0;
    rtp_sequence sequence_;
    uint32_t timestamp_ = 0;
    bool has_slice_ = false;
    bool key_ = false;
    bool skipping_ = false;  ///< over the remains of a unit whose loss has been logged
};

}  // namespace jme

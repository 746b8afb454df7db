// AAC in RTP as "mpeg4-generic" (RFC 3640).
#pragma once

#include "jrtsp/rtp_packet.h"

namespace jme {

inline constexpr uint32_t rtp_aac_frame_samples = 1024;

/// Appends the one packet for a frame that has its 7-byte ADTS header; none for an empty or oversized frame.
void rtp_aac_encode(rtp_packet_list& packets, rtp_header header, byte_span adts_frame);

/// The widths in bits of an AU header's fields, as the SDP gives them.
struct rtp_aac_layout {
    uint8_t size_length = 13;
    uint8_t index_length = 3;
    uint8_t index_delta_length = 3;
};

/// Takes access units out of packets, which may hold several or a fragment of one. One owner.
class rtp_aac_decoder {
public:
    explicit rtp_aac_decoder(rtp_aac_layout layout = {});

    /// The units that `packet` completes, a frame apart from its time stamp on. They last as long as the packet does,
    /// and until the next call.
    std::span<const byte_span> append(const rtp_packet& packet);

private:
    void add_fragment(uint32_t timestamp, size_t unit_size, byte_span fragment);

    rtp_aac_layout layout_;
    rtp_sequence sequence_;
    std::vector<byte_span> units_;
    byte_vector fragments_;
    std::optional<uint32_t> fragments_timestamp_;  ///< while a unit is being collected
};

}  // namespace jme

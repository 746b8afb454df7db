// RTP packets (RFC 3550), as views of bytes that the caller keeps.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

struct rtp_header {
    static constexpr size_t size = 12;

    uint8_t payload_type = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

struct rtp_packet {
    rtp_header header;
    byte_span payload;  ///< never empty; without CSRC list, extension and padding
};

/// The top two bits of the first byte of every RTP and RTCP packet: version 2.
inline constexpr uint8_t rtp_version_2 = 0x80;
inline constexpr bool rtp_is_version_2(uint8_t first_byte) {
    return (first_byte & 0xc0) == rtp_version_2;
}

/// Whether the first byte says "version 2". The length of a NAL unit never begins like that.
bool rtp_looks_like_packet(byte_span data);

/// Nothing for another version, or for a packet that is cut short or carries nothing.
std::optional<rtp_packet> rtp_parse(byte_span data);

/// A packet to be sent: a few bytes of its own, then a piece of the sample, which is not copied.
class rtp_out_packet {
public:
    /// `prefix` is the payload format's own header, of up to four bytes.
    rtp_out_packet(const rtp_header& header, std::initializer_list<uint8_t> prefix, byte_span body);

    byte_span head() const { return byte_span(head_).first(head_size_); }
    byte_span body() const { return body_; }
    size_t size() const { return head_size_ + body_.size(); }

    void set_marker();

private:
    std::array<uint8_t, rtp_header::size + 4> head_;
    size_t head_size_;
    byte_span body_;
};

using rtp_packet_list = std::vector<rtp_out_packet>;

/// Tells whether packets follow each other without a gap.
class rtp_sequence {
public:
    /// Takes note of `seq`. False for the first packet, and after a loss.
    bool follows(uint16_t seq) {
        const bool expected = next_ == seq;
        next_ = static_cast<uint16_t>(seq + 1);
        return expected;
    }

private:
    std::optional<uint16_t> next_;
};

}  // namespace jme

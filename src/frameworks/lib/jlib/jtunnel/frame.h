// The datagrams of both transports: header, check word, scrambling, and the bodies that they have in common.
// docs/peer-to-peer.md draws the layouts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/socket.h"

namespace jme::p2p {

struct protocol;

inline constexpr size_t max_frame_size = 1400;
inline constexpr size_t frame_header_size = 8;

using frame_buffer = std::array<uint8_t, max_frame_size>;

enum msg_type : uint8_t {
    msg_connect = 1,
    msg_release = 2,
    msg_keepalive = 3,
    msg_data = 10,
    msg_ack = 11,
    msg_ack_req = 12,
};

/// The flags of a data message.
inline constexpr uint8_t first_fragment = 0x80;
inline constexpr uint8_t last_fragment = 0x40;

/// Marks the fragment numbers of the urgent queue on the wire.
inline constexpr uint16_t urgent_bit = 0x8000;

/// What a connect says when its sender's queues number their first fragment as peers built before tunnels drew it at
/// random did: one after this.
inline constexpr uint16_t initial_fragment_seq = 1;

/// Peers built before tunnels drew their first numbers at random number their first datagram one after this.
inline constexpr uint16_t initial_msg_seq = 9000;

struct frame_header {
    msg_type type{};
    uint8_t flags = 0;
    uint16_t latest_received = 0;  ///< with an ack block: the newest `msg_seq` that the sender has seen
    uint16_t msg_seq = 0;
};

/// A datagram that has passed its checks. The body lies in the receive buffer.
struct frame {
    frame_header header;
    byte_span body;
    bool scrambled = false;
};

/// The XOR of the little-endian words; an odd last byte counts as a low byte.
uint16_t frame_checksum(byte_span datagram);

/// What a scrambled datagram is XORed with. It hides the frame's look from middleboxes and is no secret.
using keystream = std::array<uint8_t, max_frame_size>;

constexpr keystream make_keystream(uint32_t seed) {
    keystream stream{};
    // Byte 0 stays as it is, as the receiver finds the version there.
    for (size_t i = 1; i < stream.size(); ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        stream[i] = static_cast<uint8_t>(seed >> 24);
    }
    return stream;
}

/// Writes the header in front of the body that `datagram` already holds, and puts the whole into its wire form.
void seal_frame(const protocol& rules, const frame_header& header, std::span<uint8_t> datagram, bool scramble);

/// Checks a received datagram, unscrambling it in place. Logs why it is refused, limited for each `sender` (the
/// address it came from) on its own.
std::optional<frame> open_frame(const protocol& rules, std::span<uint8_t> datagram, std::string_view sender = {});

struct connect_body {
    uint8_t hop_count = 0;
    bool request_new_port = false;
    uint16_t initial_seq = initial_fragment_seq;
    endpoint private_addr;
    endpoint public_addr;  ///< filled in by the first relay
    bool connected = false;
    uint32_t instance = 0;
    std::string_view from_p2pid;
    std::string_view to_p2pid;
    byte_span items;  ///< type-length-value items, up to the end of the datagram
};

/// Nothing unless both ids lie inside the body.
std::optional<connect_body> read_connect(byte_span body);
void write_connect(span_writer& out, const connect_body& connect);

/// Whether a connect of this transport has room for two ids of these lengths.
bool connect_fits(const protocol& rules, size_t from_size, size_t to_size);

/// The item that asks the peer to scramble what it sends.
inline constexpr uint8_t scramble_item_type = 1;
inline constexpr std::array<uint8_t, 6> scramble_request_item{scramble_item_type, 0, 0, 0, 1, 1};

struct data_body {
    bool urgent = false;
    uint16_t number = 0;
    byte_span payload;
    byte_span ack;  ///< the ack block behind the payload, if any
};

/// Nothing unless the payload lies inside the body.
std::optional<data_body> read_data(const protocol& rules, byte_span body);

/// Writes up to where the ack block goes.
void write_data(const protocol& rules, span_writer& out, const data_body& data);

/// What a receiver has of one queue: every fragment up to `base`, and those of the next 64 whose bit is set.
struct queue_ack {
    uint16_t base = 0;
    uint64_t held = 0;  ///< the top bit is `base` + 1

    static constexpr uint64_t bit(uint32_t distance) { return uint64_t{1} << (64 - distance); }

    /// The bitmap's bytes on the wire, which end with its last set bit.
    size_t bitmap_size() const;
    void write_bitmap(span_writer& out) const;
    void read_bitmap(byte_span bitmap);
};

inline constexpr size_t max_arrival_ticks = 64;

/// An acknowledgement. Each transport has its own way of writing it.
struct ack_block {
    queue_ack urgent;
    queue_ack normal;

    /// When the datagrams up to the header's `latest_received` arrived, in microseconds; 0 for one that did not.
    std::array<uint32_t, max_arrival_ticks> ticks{};
    size_t tick_counts = 0;

    /// The first four bytes of both forms.
    void write_bases(span_writer& out) const;
    void read_bases(byte_reader& in);
};

/// The bytes that bring `size` up to a multiple of `alignment`.
constexpr size_t padding(size_t size, size_t alignment) {
    return (alignment - size % alignment) % alignment;
}

}  // namespace jme::p2p

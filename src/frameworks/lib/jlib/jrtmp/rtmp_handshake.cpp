/*
 * Builds and checks the opening blocks of both ends, signed with HMAC-SHA256. A client calls
 * build_c0c1, update_s0s1 and build_c2; a server calls update_c0c1, build_s0s1 and build_s2. The
 * order counts, because an update stores the peer's block and digest, from which the answer is
 * made, and on a server it also picks the digest_base_ that its own greeting uses. A peer whose
 * digest does not verify is still accepted and gets its own block back as the answer.
 */
#include "jrtmp/rtmp_handshake.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_hand");

namespace jme {
namespace {

constexpr uint8_t protocol_version = 3;
constexpr size_t digest_size = std::tuple_size_v<sha256_digest>;
// The remainder is 0 to 727, so with early_base the digest starts at byte 12 to 739 and ends by
// byte 770, short of late_base.
constexpr size_t digest_modulus = 728;
constexpr size_t early_base = 8;
constexpr size_t late_base = 772;

/// The version field of a plain handshake, which carries no digest. Most tools send it, so it is no news.
constexpr uint32_t plain_version = 0;

constexpr uint32_t version(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // Packs the four parts into one number that can serve as a case label: 9, 0, 124, 2 gives
    // 0x09007c02.
    return a << 24 | b << 16 | c << 8 | d;
}

/// What follows the text in both whole keys.
constexpr uint8_t key_tail[] = {0xf0, 0xee, 0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0,
                                0xd1, 0x02, 0x9e, 0x7e, 0x57, 0x6e, 0xec, 0x5d, 0x2d, 0x29, 0x80,
                                0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36, 0xcf, 0xeb, 0x31, 0xae};

size_t digest_base_of(uint32_t client_version) {
    switch (client_version) {
        case version(9, 0, 124, 2):
        case version(9, 0, 151, 2):
        case version(9, 0, 159, 2):
        case version(9, 0, 246, 2):
        case version(10, 0, 2, 2):
        case version(10, 0, 12, 2):
        case version(128, 0, 1, 2): return early_base;
        // This entry cannot be left to the rule below, which would choose early_base for a first
        // part of 10.
        case version(10, 0, 32, 2):
        case version(128, 0, 3, 2):
        case version(128, 0, 7, 2): return late_base;
        case plain_version: return early_base;
    }
    const uint32_t first = client_version >> 24;
    const uint32_t third = client_version >> 8 & 0xff;
    const size_t base = first > 128 || (first == 128 && third >= 3) ? late_base : early_base;
    JME_WARN("rtmp__handshake_get_digest_info_by_client_ver() meet unkonw client-ver[0x%08x] modules[%zu] offset[%zu].",
             client_version, digest_modulus, base);
    return base;
}

size_t digest_position(byte_span block, size_t base) {
    const byte_span offset = block.subspan(base, 4);
    // With base 8 and four offset bytes of 200, the sum 800 leaves 72, so the digest starts at 8 +
    // 4 + 72 = 84. Starting from a size_t keeps the sum from wrapping at 256.
    return base + offset.size() + std::accumulate(offset.begin(), offset.end(), size_t{0}) % digest_modulus;
}

/// The signature of everything around the digest's own place.
sha256_digest sign(byte_span block, size_t position, std::string_view key) {
    // Cutting the digest's place out lets both ends hash the same bytes, whatever stands there at
    // the time.
    std::array<uint8_t, handshakes::block_size - digest_size> around;
    span_writer(around).put(block.first(position)).put(block.subspan(position + digest_size));
    return *sha256_hmac(bytes_of(key), around);
}

}  // namespace

struct handshakes::identity {
    uint32_t version;
    std::string_view key_text;
};

// The keys are public constants of the protocol, not secrets. Players refuse a server that signs with any other.
const handshakes::identity handshakes::player{version(128, 0, 1, 2), "Genuine Adobe Flash Player 001"};
const handshakes::identity handshakes::server{version(3, 5, 1, 1), "Genuine Adobe Flash Media Server 001"};

// A client keeps this base for its own greeting and for checking the server's.
handshakes::handshakes() : random_(tick_us32()), digest_base_(digest_base_of(player.version)) {}

void handshakes::build_c0c1(byte_writer& out) {
    greet(out, player);
}

bool handshakes::update_s0s1(byte_span greeting) {
    if (!take_greeting(greeting, "S0S1")) return false;
    // A digest that does not verify is no failure. It leaves peer_digest_ unset, and build_c2 then
    // echoes the block.
    verify_peer(server, "S0S1");
    return true;
}

void handshakes::build_c2(byte_writer& out) {
    answer(out, player);
}

bool handshakes::update_c0c1(byte_span greeting) {
    if (!take_greeting(greeting, "C0C1")) return false;
    byte_reader c1(peer_block_);
    // Skips the time, which stands before the version.
    c1.skip(sizeof(uint32_t));
    const uint32_t client_version = c1.be32();
    digest_base_ = digest_base_of(client_version);
    verify_peer(player, client_version != plain_version ? "C0C1" : nullptr);
    if (!peer_digest_) digest_base_ = early_base;
    return true;
}

void handshakes::build_s0s1(byte_writer& out) {
    greet(out, server);
}

void handshakes::build_s2(byte_writer& out) {
    answer(out, server);
}

handshakes::block handshakes::random_block() {
    block bytes;
    std::ranges::generate(bytes, [this] { return static_cast<uint8_t>(random_()); });
    return bytes;
}

void handshakes::greet(byte_writer& out, const identity& self) {
    block own = random_block();
    // The mask keeps the time within 31 bits. Time and version fill the first 8 bytes, right up to
    // early_base, so they leave the offset bytes random.
    span_writer(own).be32(tick_ms32() & INT32_MAX).be32(self.version);
    const size_t position = digest_position(own, digest_base_);
    // Signs while random bytes still fill the digest's place, then overwrites them. The offset
    // bytes lie before that place and stay unchanged, so the peer works out the same position.
    std::ranges::copy(sign(own, position, self.key_text), own.begin() + position);
    out.u8(protocol_version).put(own);
}

bool handshakes::take_greeting(byte_span greeting, const char* operation) {
    byte_reader in(greeting);
    const uint8_t peer_version = in.u8();
    std::ranges::copy(in.take(block_size), peer_block_.begin());
    // in.ok() catches a greeting that is too short, so the block copied above counts only when
    // this returns true.
    if (in.ok() && peer_version == protocol_version) return true;
    JME_ERR("rtmp__handshake_update_%s(version[0x%02x]) failed with invalid param.", operation, peer_version);
    return false;
}

/// Says nothing of a digest that does not verify when `operation` is null.
void handshakes::verify_peer(const identity& peer, const char* operation) {
    const size_t position = digest_position(peer_block_, digest_base_);
    const sha256_digest expected = sign(peer_block_, position, peer.key_text);
    if (std::ranges::equal(expected, byte_span(peer_block_).subspan(position, digest_size))) {
        peer_digest_ = expected;
    } else if (operation) {
        JME_WARN("rtmp__handshake_update_%s() meeting unkonwn handshakes.", operation);
    }
}

void handshakes::answer(byte_writer& out, const identity& self) {
    if (!peer_digest_) {
        out.put(peer_block_);
        return;
    }
    byte_vector whole_key;
    // Answers use the text with the tail, while greetings are signed with the text alone.
    byte_writer(whole_key).text(self.key_text).put(key_tail);
    // Deriving the key from the peer's digest ties the answer to that one greeting.
    const sha256_digest answer_key = *sha256_hmac(whole_key, *peer_digest_);
    const block own = random_block();
    // The last digest_size random bytes are not sent. The signature of the filler takes their
    // place, so the answer is exactly one block long.
    const byte_span filler = byte_span(own).first(block_size - digest_size);
    out.put(filler).put(*sha256_hmac(answer_key, filler));
}

}  // namespace jme

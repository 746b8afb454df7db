// The digest handshake: each side signs its first block and answers the other's signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "jcore/container/bytes.h"
#include "jcore/crypto/sha256.h"

namespace jme {

/// One side's handshake. A peer whose digest does not verify gets the plain handshake, an echo of its block. C2 and S2
/// prove nothing that is needed, so nothing here reads them.
class handshakes {
public:
    static constexpr size_t block_size = 1536;
    static constexpr size_t greeting_size = 1 + block_size;  ///< C0 and C1, or S0 and S1

    handshakes();

    /// The client's steps, in order. The update fails when the peer speaks another version of the protocol.
    void build_c0c1(byte_writer& out);
    bool update_s0s1(byte_span greeting);
    void build_c2(byte_writer& out);

    /// The server's.
    bool update_c0c1(byte_span greeting);
    void build_s0s1(byte_writer& out);
    void build_s2(byte_writer& out);

private:
    using block = std::array<uint8_t, block_size>;
    struct identity;
    static const identity player;
    static const identity server;

    block random_block();
    void greet(byte_writer& out, const identity& self);
    bool take_greeting(byte_span greeting, const char* operation);
    void verify_peer(const identity& peer, const char* operation);
    void answer(byte_writer& out, const identity& self);

    std::minstd_rand random_;
    size_t digest_base_;  ///< where the four bytes lie that place the digest; both sides use the client's choice
    block peer_block_{};
    std::optional<sha256_digest> peer_digest_;
};

}  // namespace jme

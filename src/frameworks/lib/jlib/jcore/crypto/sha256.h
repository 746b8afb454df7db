// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "jcore/container/bytes.h"

namespace jme {

using sha256_digest = std::array<uint8_t, 32>;

/// The state of one hash, ready for its first byte.
class sha256_context {
public:
    static constexpr size_t block_size = 64;

    sha256_context() { sha256_init(*this); }

    friend void sha256_init(sha256_context& context);

    /// 0, or -1 for no data.
    friend int sha256_update(sha256_context& context, byte_span data);

    /// Fills `digest` with the start of the hash and begins a new one. 0, or -1 for more than 32 bytes.
    friend int sha256_final(sha256_context& context, std::span<uint8_t> digest);

private:
    void compress(byte_span block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, block_size> pending_;
    uint64_t size_;
};

/// Nothing for an empty message.
std::optional<sha256_digest> sha256_hmac(byte_span key, byte_span data);

}  // namespace jme

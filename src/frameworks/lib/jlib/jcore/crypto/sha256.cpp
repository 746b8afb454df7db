/*
 * Computes SHA-256 over data fed in pieces, and HMAC on top of it. sha256_update gathers bytes in
 * the context's pending block and hands each full block to compress, which folds it into the eight
 * state words. sha256_final sends the padding down the same path, writes the words out big-endian
 * and resets the context for the next message. sha256_hmac runs two nested hashes through hash_of,
 * the outer one over the digest of the inner one.
 */
#include "jcore/crypto/sha256.h"

#include <algorithm>
#include <bit>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcore.sha256");

namespace jme {
namespace {

using std::rotr;

// The first 32 fraction bits of the square roots of the first 8 primes, and of the cube roots of the first 64.
constexpr std::array<uint32_t, 8> initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::array<uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t block_size = sha256_context::block_size;

// Hashes the pieces as if they were joined. An empty piece would be logged as an error by
// sha256_update but leave the hash unchanged.
sha256_digest hash_of(std::initializer_list<byte_span> pieces) {
    sha256_context context;
    for (const byte_span piece : pieces) sha256_update(context, piece);
    sha256_digest digest;
    sha256_final(context, digest);
    return digest;
}

// The key must not exceed 64 bytes, or the copy overruns the block. Bytes after a shorter key are
// zero before the XOR, so they end up equal to `pad`.
std::array<uint8_t, block_size> padded_key(byte_span key, uint8_t pad) {
    std::array<uint8_t, block_size> block{};
    std::ranges::copy(key, block.begin());
    for (uint8_t& byte : block) byte ^= pad;
    return block;
}

}  // namespace

void sha256_context::compress(byte_span block) {
    std::array<uint32_t, 64> w;
    byte_reader in(block);
    for (size_t i = 0; i < 16; ++i) w[i] = in.be32();
    // Each further word mixes four earlier ones. `>>` binds tighter than `^`, so the third term of
    // s0 and s1 is a plain shift, not a rotation.
    for (size_t i = 16; i < w.size(); ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::array<uint32_t, 8> working = state_;
    for (size_t i = 0; i < w.size(); ++i) {
        const auto [a, b, c, d, e, f, g, h] = working;
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + choice + round_constants[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + majority;
        // The words move down one place per round; just the first and the fifth get newly computed
        // values.
        working = {t1 + t2, a, b, c, d + t1, e, f, g};
    }
    for (size_t i = 0; i < state_.size(); ++i) state_[i] += working[i];
}

void sha256_init(sha256_context& context) {
    context.state_ = initial_state;
    context.size_ = 0;
}

int sha256_update(sha256_context& context, byte_span data) {
    if (data.empty()) {
        JME_ERR("sha256_update(len[0]) failed with invalid param.");
        return -1;
    }
    while (!data.empty()) {
        // The fill level is derived from the total size, so there is no second counter to keep in
        // step. With 60 bytes held and 10 arriving, 4 complete the block, it is compressed, and
        // the other 6 start the next one.
        const size_t filled = context.size_ % block_size;
        const size_t count = std::min(data.size(), block_size - filled);
        std::copy_n(data.begin(), count, context.pending_.begin() + filled);
        context.size_ += count;
        data = data.subspan(count);
        if (filled + count == block_size) context.compress(context.pending_);
    }
    return 0;
}

int sha256_final(sha256_context& context, std::span<uint8_t> digest) {
    sha256_digest whole;
    if (digest.size() > whole.size()) {
        JME_ERR("sha256_final(len[%zu]) failed with invalid param.", digest.size());
        return -1;
    }

    // A one bit, zeros up to eight bytes before a block's end, and the length in bits.
    std::array<uint8_t, block_size + 8> closing;
    // With 55 bytes pending there are no zeros and 9 closing bytes; with 56 there are 63 zeros and
    // 72 bytes, which is the whole array. The bit length is taken before the update below adds the
    // padding to size_.
    span_writer out(closing);
    out.u8(0x80).zeros((2 * block_size - 9 - context.size_ % block_size) % block_size).be64(context.size_ * 8);
    sha256_update(context, out.written());

    span_writer words(whole);
    for (const uint32_t word : context.state_) words.be32(word);
    std::copy_n(whole.begin(), digest.size(), digest.begin());
    sha256_init(context);
    return 0;
}

std::optional<sha256_digest> sha256_hmac(byte_span key, byte_span data) {
    if (data.empty()) {
        JME_ERR("sha256_hmac(key_len[%zu], data_len[0]) failed with invalid param.", key.size());
        return std::nullopt;
    }
    // A 64-byte key is used as it is; one of 65 becomes a 32-byte digest, so this recurses at most
    // once.
    if (key.size() > block_size) return sha256_hmac(hash_of({key}), data);
    return hash_of({padded_key(key, 0x5c), hash_of({padded_key(key, 0x36), data})});
}

}  // namespace jme

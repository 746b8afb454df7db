// How keys are hashed and compared.
#pragma once

#include <cstdint>

#include "jcore/container/bytes.h"
#include "jcore/text/string_ex.h"

namespace jme::dps {

enum class key_kind { binary, string };

/// The same for both cases of a letter.
inline uint32_t hash_string(byte_span key) {
    uint32_t hash = 0;
    uint32_t count = 0;
    for (const uint8_t byte : key) {
        hash = (hash << 4) + (byte & 0xdfu);
        const uint32_t top = hash & 0xf000'0000;
        hash = (hash ^ top ^ top >> 24) + 31 * ++count;
    }
    return hash;
}

/// Every lookup runs this, so the words are put together where the compiler sees that they are one load.
inline uint32_t hash_binary(byte_span key) {
    uint32_t hash = 0;
    size_t at = 0;
    for (; key.size() - at >= 4; at += 4) {
        const uint32_t word = key[at] | key[at + 1] << 8 | key[at + 2] << 16 | uint32_t{key[at + 3]} << 24;
        hash += hash << 15 ^ word;
    }
    for (; at < key.size(); ++at) hash += hash << 7 ^ key[at];
    return hash;
}

inline uint32_t hash_key(key_kind kind, byte_span key) {
    return kind == key_kind::string ? hash_string(key) : hash_binary(key);
}

inline bool same_key(key_kind kind, byte_span a, byte_span b) {
    return kind == key_kind::string ? equals_nocase(text_of(a), text_of(b)) : text_of(a) == text_of(b);
}

}  // namespace jme::dps

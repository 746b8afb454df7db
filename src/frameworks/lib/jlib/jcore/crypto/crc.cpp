#include "jcore/crypto/crc.h"

#include <array>

namespace jme {
namespace {

/// The remainder of every byte under a reflected polynomial.
template <class Crc>
constexpr std::array<Crc, 256> remainders(Crc polynomial) {
    std::array<Crc, 256> table{};
    for (size_t byte = 0; byte < table.size(); ++byte) {
        auto crc = static_cast<Crc>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<Crc>(crc >> 1 ^ (crc & 1 ? polynomial : 0));
        table[byte] = crc;
    }
    return table;
}

/// Table n gives the remainder of a byte that n zero bytes follow, so eight bytes need not wait for each other.
constexpr auto crc32_tables = [] {
    std::array<std::array<uint32_t, 256>, 8> tables{remainders<uint32_t>(0xedb88320)};
    for (size_t n = 1; n < tables.size(); ++n) {
        for (size_t byte = 0; byte < 256; ++byte) {
            tables[n][byte] = tables[n - 1][byte] >> 8 ^ tables[0][tables[n - 1][byte] & 0xff];
        }
    }
    return tables;
}();

constexpr auto crc8_table = remainders<uint8_t>(0x8c);

}  // namespace

uint32_t crc32_update(uint32_t crc, byte_span data) {
    crc = ~crc;
    for (; data.size() >= 8; data = data.subspan(8)) {
        const uint64_t carried = crc;
        crc = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) crc ^= crc32_tables[7 - i][(data[i] ^ carried >> 8 * i) & 0xff];
    }
    for (const uint8_t byte : data) crc = crc >> 8 ^ crc32_tables[0][(crc ^ byte) & 0xff];
    return ~crc;
}

uint8_t crc8_update(uint8_t crc, byte_span data) {
    for (const uint8_t byte : data) crc = crc8_table[crc ^ byte];
    return crc;
}

}  // namespace jme

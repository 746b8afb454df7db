// Checksums. Start from 0 and feed the data in any number of pieces.
#pragma once

#include <cstdint>

#include "jcore/container/bytes.h"

namespace jme {

/// The CRC-32 of IEEE 802.3 and zlib.
uint32_t crc32_update(uint32_t crc, byte_span data);

/// The CRC-8 of the 1-Wire bus.
uint8_t crc8_update(uint8_t crc, byte_span data);

}  // namespace jme

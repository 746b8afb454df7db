// Raw LZMA streams in one call, with the settings of update packages.
#pragma once

#include <array>
#include <optional>

#include "jcore/container/bytes.h"

namespace jme {

inline constexpr size_t lzma_properties_size = 5;
using lzma_properties = std::array<uint8_t, lzma_properties_size>;

/// Room enough for the stream of any `size` bytes.
constexpr size_t lzma_bound(size_t size) {
    return size + size / 3 + 128;
}

/// The length of the stream; nothing when it does not fit.
std::optional<size_t> lzma_compress(byte_span data, std::span<uint8_t> stream, lzma_properties& properties);

/// True when the stream fills `data` to its last byte, and ends there.
bool lzma_uncompress(byte_span stream, byte_span properties, std::span<uint8_t> data);

}  // namespace jme

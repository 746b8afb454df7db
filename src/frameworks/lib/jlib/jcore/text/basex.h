// Bytes as text over 64 symbols: base64, or the system's own alphabet "jorvex64".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"

namespace jme {

enum basex_flag : uint32_t {
    basex_base64 = 0,
    basex_jorvex64 = 1,  ///< the environment variable "jorvex64_alphabet" replaces its 64 symbols and pad character
    basex_pad = 0x4,     ///< fill the text to a multiple of four characters
    basex_crlf = 0x20,   ///< end lines with CR LF, not LF
};

/// With a `line_len`, a line end follows every so many symbols. Nothing when `flags` name no alphabet.
std::optional<std::string> basex_encode(byte_span data, uint32_t flags = basex_base64, size_t line_len = 0);

/// Skips what is no symbol, stops at the pad character and drops leftover bits; so a stream must be fed in whole groups
/// of four. Nothing when `flags` name no alphabet.
std::optional<byte_vector> basex_decode(std::string_view text, uint32_t flags = basex_base64);

}  // namespace jme

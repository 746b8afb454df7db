// The headers that describe an AAC stream. Each reader returns nothing for a stream that is not AAC-LC at one of the
// twelve rates; whether the input lasted is for the caller to ask the bit reader.
#pragma once

#include <optional>

#include "jcore/container/bits.h"

namespace jme::aac {

/// AAC-LC, in the two-bit numbering of ADTS.
inline constexpr int lc_profile = 1;

struct stream_config {
    unsigned rate_index = 0;
    int channels = 0;
};

/// The CRC word of a block, which is not checked.
inline constexpr unsigned crc_bits = 16;

struct adts_header {
    stream_config config;  ///< with 0 channels where they must be counted from the elements
    unsigned blocks = 0;
    bool block_crcs = false;  ///< each block is followed by its CRC word
};

std::optional<adts_header> read_adts_header(bit_reader& in);

bool starts_with_adif_id(byte_span data);

/// The channels of all programs together. They must agree on the rate.
std::optional<stream_config> read_adif_header(bit_reader& in);

/// A program_config_element. One with coupling channels gives nothing.
std::optional<stream_config> read_pce(bit_reader& in);

}  // namespace jme::aac

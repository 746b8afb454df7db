// Decodes whole AAC access units, with or without ADTS headers, of a stream whose parameters never change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "jaacd/aacdec.h"
#include "jcore/container/bytes.h"

namespace jme {

struct jaacd_desc {
    bool adts = false;
    byte_span data;  ///< an ADTS frame of the stream, or else its AudioSpecificConfig
};

struct jaacd_info {
    uint32_t bits_per_sample = 16;
    uint8_t channels = 0;  ///< the channel configuration, 0 when the stream lists its channels itself
    uint32_t sample_rate = 0;
    uint8_t object_type = 0;
};

/// The most that one access unit decodes to: an ADTS frame holds up to four blocks.
inline constexpr size_t jaacd_max_unit_samples = 4 * aacdec_state::max_channels * aacdec_state::block_samples;

enum jaacd_result { jaacd_ok = 0, jaacd_invalid = -1, jaacd_failed = -3, jaacd_overflow = -4 };

/// Used by one thread at a time.
class jaacd_decoder {
public:
    /// Fills `info` on success. Refuses what `jaacd_unsupported` names; a stream with extensions is decoded as its
    /// AAC-LC core.
    friend std::unique_ptr<jaacd_decoder> jaacd_create(const jaacd_desc& desc, jaacd_info& info);

    /// Decodes the raw data blocks of `in` into 1024 interleaved samples a channel, and cuts `out` to what it wrote. An
    /// ADTS frame ends where its header says; bare blocks go on to the end of `in`. A failure leaves the length of
    /// `out` as it was and the decoder usable.
    friend jaacd_result jaacd_decode(jaacd_decoder& decoder, byte_span in, std::span<int16_t>& out);

private:
    bool set_param(const jaacd_desc& desc, jaacd_info& info);

    bool adts_ = false;
    aacdec_state core_;
};

std::unique_ptr<jaacd_decoder> jaacd_create(const jaacd_desc& desc, jaacd_info& info);

/// The channels and rate that an ADTS header or an AudioSpecificConfig announces, as `jaacd_create` would take them.
std::optional<jaacd_info> jaacd_stream_info(const jaacd_desc& desc);

/// What about the stream the decoder cannot decode, in words for a person ("AAC Main profile", "7.1 sound"); empty
/// when it can decode it.
std::string jaacd_unsupported(const jaacd_info& stream);

/// Whether two descriptions are of the same stream, as far as a decoder is concerned.
inline bool same_stream(const jaacd_info& a, const jaacd_info& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.object_type == b.object_type;
}

}  // namespace jme

// A fixed-point AAC-LC decoder for ADTS, ADIF and bare raw data blocks: up to six channels at the twelve standard
// rates. Extensions in fill elements, such as SBR, are passed over, so such a stream plays at its core rate.
#pragma once

#include <memory>
#include <optional>

#include "jaacd/filterbank.h"
#include "jaacd/spectral_tools.h"
#include "jaacd/stream_headers.h"

namespace jme {

enum class aacdec_result {
    ok = 0,
    truncated = -1,  ///< also when there is no ADTS sync word
    bad_adts_header = -3,
    bad_adif_header = -4,
    unknown_rate = -5,
    no_channels = -7,  ///< in the block from which they were to be counted
    bad_element = -8,  ///< a coupling channel, or a value beyond the limits of the format
    bad_channel_count = -15,
    bad_raw_params = -22,
};

/// The stream, and the tools that its last block used.
struct aac_frame_info {
    int bit_rate = 0;  ///< never known
    int channels = 0;
    uint32_t sample_rate = 0;
    uint32_t output_sample_rate = 0;
    int bits_per_sample = 16;
    int output_samples = 0;  ///< of all channels
    int profile = aac::lc_profile;
    bool tns_used = false;
    bool pns_used = false;
};

/// One stream, used by one thread at a time. Decoding allocates nothing.
class aacdec_state {
public:
    static constexpr int max_channels = 6;
    static constexpr size_t block_samples = aac::long_window;

    /// From now on the input is raw data blocks of the given channels, sample rate and profile; with `keep`, of those
    /// that the decoder has already. Without this call the first four bytes decide between ADIF and ADTS.
    friend aacdec_result aacdec_set_raw_params(aacdec_state& decoder, bool keep, const aac_frame_info& params);

    /// Decodes one raw data block, with any header ahead of it, into `block_samples` interleaved samples for each
    /// channel. Only success moves `input` on. Channels that the block lacks are left as they are in `pcm`, and more
    /// than fit there give `bad_channel_count`.
    friend aacdec_result aacdec_decode(aacdec_state& decoder, byte_span& input, std::span<int16_t> pcm);

    friend aac_frame_info aacdec_get_frame_info(const aacdec_state& decoder);

    /// Forgets the place in the stream and the sound that the next block would overlap.
    friend void aacdec_flush(aacdec_state& decoder);

private:
    enum class stream_form { unknown, adts, adif, raw };

    aacdec_result read_framing(byte_span input, bit_reader& in);
    aacdec_result begin_adts_frame(byte_span input, bit_reader& in);
    aacdec_result count_channels(bit_reader in);
    aacdec_result read_block(bit_reader& in, int channel_limit, auto on_channels);
    aacdec_result read_channels(bit_reader& in);
    void synthesise(int first_channel, std::span<int16_t> pcm);

    const aac::tables& tables_ = aacdec_tables_init();
    stream_form form_ = stream_form::unknown;
    const aac::rate_layout* rate_ = nullptr;
    int profile_ = 0;
    int channels_ = 0;
    bool channels_counted_ = false;
    unsigned adts_blocks_left_ = 0;
    bool adts_block_crcs_ = false;
    bool tns_used_ = false;
    bool pns_used_ = false;

    aac::channel_element element_;
    aac::noise_generator noise_;
    std::array<aac::filterbank, max_channels> outputs_;
};

inline std::unique_ptr<aacdec_state> aacdec_open() {
    return std::make_unique<aacdec_state>();
}

/// Where the first ADTS sync word begins.
std::optional<size_t> aacdec_find_sync(byte_span data);

}  // namespace jme

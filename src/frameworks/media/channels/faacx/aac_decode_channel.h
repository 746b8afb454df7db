// Decodes AAC to mono PCM at the stream's own rate: the first channel of mono and stereo, a mix of the others. When the
// stream changes its rate or channels, the decoder is opened again for them. A stream that it cannot decode, such as
// AAC Main, is refused once with a notice to the page, in either framing.
#pragma once

#include "codec_base/codec_channel.h"
#include "jaacd/jaacd.h"

namespace jme {

class aac_decode_channel final : public codec_channel {
public:
    using codec_channel::codec_channel;

private:
    media_type_desc output_type() const override;
    int on_create(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    /// The configuration that `sample` carries, when it is one that the decoder has not been opened for.
    std::optional<jaacd_desc> new_configuration(const media_istream& istream, const media_sample& sample);
    int open_decoder(const jaacd_desc& desc, const media_sample& sample, const ctx_event& event);

    std::unique_ptr<jaacd_decoder> decoder_;
    jaacd_info info_;
    std::optional<jaacd_info> refused_;  ///< a stream that the decoder cannot decode, refused until it changes
    byte_vector format_;                 ///< the format block of raw input that was last looked at
    byte_vector config_;                 ///< its AudioSpecificConfig
    std::array<int16_t, jaacd_max_unit_samples> pcm_{};
};

}  // namespace jme

// Decodes AAC to the PCM of its first channel, at the stream's own rate. The first usable sample fixes the stream's
// parameters for good.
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

    int open_decoder(const media_istream& istream, const media_sample& sample);

    std::unique_ptr<jaacd_decoder> decoder_;
    jaacd_info info_;
    std::array<int16_t, 4096> pcm_{};
};

}  // namespace jme

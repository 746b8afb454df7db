// Encodes mono PCM, in samples of any length, as AAC-LC with ADTS headers. The first sample whose type names a rate
// fixes it for good.
#pragma once

#include "codec_base/codec_channel.h"
#include "jaace/jaace.h"

namespace jme {

class aac_encode_channel final : public codec_channel {
public:
    using codec_channel::codec_channel;

private:
    media_type_desc output_type() const override;
    int on_create(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    int open_encoder(const media_sample& sample);
    int encode_frame(const ctx_event& event);

    std::unique_ptr<jaace_encoder> encoder_;
    uint32_t sample_rate_ = 0;

    // The frame being filled, and the sample and the place in it that its first value came from.
    std::array<int16_t, jaace_frame_samples> frame_{};
    size_t filled_ = 0;
    media_ref<const media_sample> origin_;
    size_t origin_offset_ = 0;
    uint64_t frames_coded_ = 0;

    std::array<uint8_t, 4096> coded_{};
};

}  // namespace jme

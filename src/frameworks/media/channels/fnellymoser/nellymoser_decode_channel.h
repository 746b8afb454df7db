// Decodes Nellymoser. The stream does not tell its rate; it is taken for 8000 Hz, and whatever plays it resamples it
// as it does any other rate.
#pragma once

#include "av_base/av_decoder.h"
#include "codec_base/codec_channel.h"

namespace jme {

class nellymoser_decode_channel final : public codec_channel {
public:
    using codec_channel::codec_channel;

private:
    media_type_desc output_type() const override;
    int on_create(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    std::unique_ptr<av_decoder> decoder_;
};

}  // namespace jme

// Decodes FLV1, one picture a sample.
#pragma once

#include "av_base/picture_channel.h"

namespace jme {

class flv_decode_channel final : public picture_channel {
public:
    using picture_channel::picture_channel;

private:
    int on_create(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    std::unique_ptr<av_decoder> decoder_;
};

}  // namespace jme

// Decodes H.264. The decoder opens with the first sample, and from then on follows the parameter sets in the stream.
#pragma once

#include "av_base/picture_channel.h"
#include "fh264/h264_dump.h"

namespace jme {

class h264_decode_channel final : public picture_channel {
public:
    h264_decode_channel(const media_channel_origin& origin, h264_dump::counter& channel_count)
        : picture_channel(origin), dump_(channel_count) {}

private:
    int on_create(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    bool codec_open(byte_span format_block);
    void decode_sample(const media_sample& sample, const ctx_event& event);

    std::unique_ptr<av_decoder> decoder_;
    byte_vector annex_b_;
    h264_dump dump_;
};

}  // namespace jme

// A channel that writes the pictures of a libavcodec decoder as "video/yuv/420p".
#pragma once

#include "av_base/av_decoder.h"
#include "codec_base/codec_channel.h"

namespace jme {

class picture_channel : public codec_channel {
public:
    using codec_channel::codec_channel;

protected:
    media_type_desc output_type() const final;

    /// Writes the frame with the times of `input`, at its own size: an odd side repeats its last column or row. False
    /// when it is dropped: for want of memory, or because it is not 8-bit 4:2:0, which is refused once with a notice.
    bool write_picture(const char* caller, const AVFrame& frame, const media_sample& input, const ctx_event& event);
};

}  // namespace jme

// Encodes raw pictures as H.264, and follows the controls "idr" and "mbw" of the senders behind it.
#pragma once

#include <deque>

#include "codec_base/codec_channel.h"
#include "fh264/h264_dump.h"
#include "fh264/h264_encoder.h"
#include "jmedia_format/format_blocks.h"
#include "jscale/scale.h"

namespace jme {

class h264_encode_channel final : public codec_channel {
public:
    h264_encode_channel(const media_channel_origin& origin, h264_dump::counter& channel_count);

private:
    media_type_desc output_type() const override;
    int on_create(const ctx_event& event) override;
    int on_ctrl(const ctx_event& event) override;
    int on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) override;

    bool fill_format();
    std::optional<scale_source> fit_picture(const media_sample& sample);
    media_ref<media_sample> pack(const h264_encoder_output& encoded, const media_sample& input) const;

    const h264_encoder_settings settings_;
    std::unique_ptr<h264_encoder> encoder_;
    std::array<uint8_t, video_h264_fmt::size> format_{};
    bool force_idr_ = false;
    int32_t pictures_since_key_ = 0;  ///< encoded since the last one that was asked for; the first is one anyway
    std::deque<media_ref<const media_sample>> inputs_;  ///< of the pictures inside the encoder, oldest first
    scale_ctx scaler_;
    byte_vector scaled_;
    h264_dump dump_;
};

}  // namespace jme

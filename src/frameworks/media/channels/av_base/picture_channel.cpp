#include "av_base/picture_channel.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.av_base.picture_channel");

namespace jme {
namespace {

/// A 4:2:0 picture covers whole pairs of rows and columns; an odd side repeats its last one.
uint32_t round_up_to_even(int side) {
    return (static_cast<uint32_t>(side) + 1) & ~1U;
}

/// Returns the end of what it wrote.
uint8_t* copy_plane(const AVFrame& frame, int plane, const video_yuv_fmt& size, uint8_t* out) {
    const int subsampling = plane == 0 ? 1 : 2;
    const int visible_width = (frame.width + subsampling - 1) / subsampling;
    const int visible_height = (frame.height + subsampling - 1) / subsampling;
    const int width = static_cast<int>(size.width) / subsampling;
    const int height = static_cast<int>(size.height) / subsampling;

    for (int y = 0; y < height; ++y) {
        const uint8_t* const row =
            frame.data[plane] + ptrdiff_t{frame.linesize[plane]} * std::min(y, visible_height - 1);
        out = std::copy_n(row, visible_width, out);
        out = std::fill_n(out, width - visible_width, row[visible_width - 1]);
    }
    return out;
}

/// "10-bit 4:2:2 pictures": what a person would call a picture format.
std::string pixel_words(int pixel_format) {
    const AVPixFmtDescriptor* const desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
    if (!desc) return format("pictures of pixel format %d", pixel_format);
    const auto subsampled = std::pair(desc->log2_chroma_w, desc->log2_chroma_h);
    const char* const chroma = desc->nb_components < 3                           ? "monochrome"
                               : (desc->flags & AV_PIX_FMT_FLAG_RGB)             ? "RGB"
                               : subsampled == std::pair<uint8_t, uint8_t>(1, 1) ? "4:2:0"
                               : subsampled == std::pair<uint8_t, uint8_t>(1, 0) ? "4:2:2"
                               : subsampled == std::pair<uint8_t, uint8_t>(0, 0) ? "4:4:4"
                                                                                 : "subsampled";
    return format("%d-bit %s pictures", desc->comp[0].depth, chroma);
}

}  // namespace

media_type_desc picture_channel::output_type() const {
    return {"video", "yuv/420p", video_yuv_fmt::size};
}

bool picture_channel::write_picture(const char* caller, const AVFrame& frame, const media_sample& input,
                                    const ctx_event& event) {
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
        refuse_track(caller, pixel_words(frame.format), input, event);
        return false;
    }

    // The frame's own size: after a change, the context has the new one while older frames still come out.
    const video_yuv_fmt size{round_up_to_even(frame.width), round_up_to_even(frame.height)};
    set_output_format(size.write());
    const auto picture = make_sample(caller, size.picture_bytes(), input);
    if (!picture) return false;
    // Pictures leave the decoder in the order in which they show.
    picture->composition_offset = 0;

    uint8_t* out = picture->data().data();
    for (int plane = 0; plane < 3; ++plane) out = copy_plane(frame, plane, size, out);
    write_sample(*picture, event);
    return true;
}

}  // namespace jme

// The play classes. A format block may come from a peer, so it is believed only as far as the sample bears it out.
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmec/fmea/_fmea.h"
#include "jmec/mec_chl.h"

namespace jme {

// The size check comes before the casts and the drawing, so a block that claims a larger picture
// than the sample holds never reaches the scaler. If a block's `picture_bytes()` is 460800 and the
// sample holds 460799, the write ends with -1 and the claimed size in the log. A sample that is
// longer than its picture passes.
int vid_play_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    JME_LOG_TAG("lib.jlib.mec.fmea.vid_play_channel");
    const std::optional<video_yuv_fmt> block = video_yuv_fmt::read(sample.type().format);
    std::string why;  // said only when the picture goes nowhere
    if (!block) {
        why = "its format block is no picture's";
    } else if (block->picture_bytes() > sample.size()) {
        why = format("its format block says %ux%u", block->width, block->height);
    } else {
        const scale_source picture = yuv420p_picture(sample.data().data(), static_cast<int32_t>(block->width),
                                                     static_cast<int32_t>(block->height));
        // Lasts for the call into the channel and ends with this block, before the failure is
        // logged.
        const media_event_gap gap(event);
        const int result = mec_chl_on_pic_video(*chl_, picture);
        if (result == 0) return 0;
        why = format("the channel answered %d", result);
    }
    JME_ERR("vid_play_channel_on_write(%s, %s) failed when mec__pic_draw(): %s.", istream.describe().c_str(),
            sample.describe().c_str(), why.c_str());
    return -1;
}

int aud_play_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    JME_LOG_TAG("lib.jlib.jmec.fmea.aud_play_channel");
    // The rate is the one field used from the format block; the data and time stamp come from the
    // sample itself. An unreadable block and a refusing channel share the log line below.
    if (const std::optional<audio_pcm_fmt> format = audio_pcm_fmt::read(sample.type().format)) {
        const media_event_gap gap(event);
        if (mec_chl_on_pcm_audio(*chl_, format->sample_rate, sample.time_stamp, sample.data()) == 0) return 0;
    }
    JME_ERR("aud_play_channel_on_write(%s, %s) failed when mec_chl_on_audio().", istream.describe().c_str(),
            sample.describe().c_str());
    return -1;
}

int coded_play_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    const media_event_gap gap(event);
    // The channel's answer goes back as it is, with no log line here.
    return mec_chl_on_media_pack(*chl_, sample);
}

}  // namespace jme

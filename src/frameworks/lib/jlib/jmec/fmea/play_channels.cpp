// The play classes. A format block may come from a peer, so it is believed only as far as the sample bears it out.
#include "jcore/log/printf_ex.h"
#include "jmec/fmea/_fmea.h"
#include "jmec/mec_chl.h"

namespace jme {

int vid_play_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    JME_LOG_TAG("lib.jlib.mec.fmea.vid_play_channel");
    const std::optional<video_yuv_fmt> format = video_yuv_fmt::read(sample.type().format);
    if (format && format->picture_bytes() <= sample.size()) {
        const scale_source picture = yuv420p_picture(sample.data().data(), static_cast<int32_t>(format->width),
                                                     static_cast<int32_t>(format->height));
        const media_event_gap gap(event);
        if (mec_chl_on_pic_video(*chl_, picture) == 0) return 0;
    }
    JME_ERR("vid_play_channel_on_write(%s, %s) failed when mec__pic_draw().", istream.describe().c_str(),
            sample.describe().c_str());
    return -1;
}

int aud_play_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    JME_LOG_TAG("lib.jlib.jmec.fmea.aud_play_channel");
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
    return mec_chl_on_media_pack(*chl_, sample);
}

}  // namespace jme

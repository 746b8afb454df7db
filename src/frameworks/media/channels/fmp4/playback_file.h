// An MP4 file as the media graph needs it: format blocks, and samples in the graph's own forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jmedia/sample.h"
#include "jmedia_format/audio_aac.h"
#include "jmp4/mp4_lib.h"

namespace jme {

/// Has no lock, and calls nothing that opens one.
class playback_file {
public:
    struct medium {
        mp4_track* track = nullptr;  ///< null when the file has none of this kind
        byte_vector format;
    };

    /// Nothing, with the reason logged, unless the file has a track that can be played.
    static std::optional<playback_file> open(const std::string& path);

    mp4_file& file() const { return *file_; }
    const medium& video() const { return video_; }
    const medium& audio() const { return audio_; }
    const mp4_param_set& sps() const { return file_->h264.sps.front(); }

    /// A picture, after the SPS and PPS of its description if a decoder can start at it. Nothing when it cannot be
    /// read.
    std::vector<media_ref<media_sample>> read_picture(const media_type_ref& type, const mp4_sample_info& info) const;

    /// A frame of sound with its ADTS header. Nothing when it cannot be read.
    std::vector<media_ref<media_sample>> read_sound(const media_type_ref& type, const mp4_sample_info& info) const;

private:
    bool open_video();
    bool open_audio();

    mp4_file_ptr file_;
    medium video_, audio_;
    jfmt_aac_config aac_;
};

}  // namespace jme

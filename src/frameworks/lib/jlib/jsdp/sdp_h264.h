// The description of one H.264 and one AAC stream: writing ours, and finding the decoders' set-up in anyone's.
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jmedia_format/format_blocks.h"

namespace jme {

struct sdp_h264_info {
    std::string_view origin;  ///< the user name of the "o=" line
    std::string_view session_name;
    byte_span pps;  ///< there is a video part only with both parameter sets
    byte_span sps;
    int frame_rate = 0;  ///< 0 when it is not known
    int video_payload_type = 0;
    byte_span config;  ///< the AudioSpecificConfig; there is an audio part only with one
    int audio_payload_type = 0;
};

/// Nothing for an SPS or a config that is too damaged to be described.
std::optional<std::string> sdp_h264_create(const sdp_h264_info& info);

/// Fills in the sets that the first "sprop-parameter-sets" gives, with or without base64 padding. 0; -1 when there is
/// no such parameter; -2 when it breaks off or a set is too long for the block.
int get_sps_pps(std::string_view text, video_h264_fmt& fmt);

/// Fills in the config of the first AAC media. 0 or -1.
int get_audio_config(std::string_view text, audio_aac_fmt& fmt);

}  // namespace jme

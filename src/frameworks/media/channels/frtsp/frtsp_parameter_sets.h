// Finding the SPS and PPS of a received stream: in its SDP where that will do, otherwise among its NAL units.
#pragma once

#include <optional>
#include <string_view>

#include "jmedia_format/format_blocks.h"

namespace jme {

/// One owner.
class frtsp_parameter_sets {
public:
    void read_sdp(std::string_view sdp);

    /// Looks through a sample, for as long as a set is missing.
    void read_sample(byte_span sample);

    const video_h264_fmt& format() const { return format_; }
    bool known() const { return format_.has_parameter_sets(); }

    /// Whether both are the SDP's. Only then can packets be passed on as they are, for that leaves in-band sets out.
    bool from_sdp() const { return from_sdp_; }

private:
    video_h264_fmt format_;
    bool from_sdp_ = false;

    /// Some cameras put hexadecimal text inside the base64. This is what it decodes to, until the stream confirms it.
    std::optional<video_h264_fmt> hexadecimal_;
};

}  // namespace jme

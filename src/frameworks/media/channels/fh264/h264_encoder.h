// One x264 encoder, set up for live streams: a constant rate and no B pictures, so pictures come out in the order they
// went in. Used by one thread at a time. The library's messages go to our log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jcore/container/bytes.h"
#include "jscale/picture.h"

struct x264_t;

namespace jme {

struct h264_encoder_settings {
    std::string preset = "veryfast";
    std::string tune = "zerolatency";
    int32_t kbps = 300;
    int32_t fps = 15;
    int32_t width = 640;
    int32_t height = 360;
    bool sliced_threads = false;
};

/// What one call gave. It views the encoder's memory, until the next call.
struct h264_encoder_output {
    byte_span annex_b;
    std::span<const byte_span> units;  ///< the same without start codes; none while a picture is held back
    bool is_idr = false;
};

class h264_encoder {
public:
    /// Null for an odd size, a number that is not positive, or an unknown preset or tune.
    static std::unique_ptr<h264_encoder> open(const h264_encoder_settings& settings);

    /// Begins with the SPS and the PPS.
    std::optional<h264_encoder_output> headers();

    /// The picture is "yuv/420p" of the encoder's size.
    std::optional<h264_encoder_output> encode(const scale_source& picture, bool force_idr);

    /// From the next picture on.
    bool set_rate(int32_t kbps);

private:
    struct closer {
        void operator()(x264_t* encoder) const;
    };

    std::unique_ptr<x264_t, closer> encoder_;
    int64_t pictures_ = 0;
    std::vector<byte_span> units_;
};

}  // namespace jme

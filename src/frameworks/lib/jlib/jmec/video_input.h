// Brings captured pictures to a channel's size and to "yuv/420p".
#pragma once

#include <optional>
#include <string>

#include "jmec/mec.h"
#include "jmec/mec_param.h"
#include "jscale/scale.h"

namespace jme {

/// Keeps its setup and its buffers from picture to picture. One thread at a time.
class video_input {
public:
    explicit video_input(const cam_settings& cam) : cam_(cam) {}

    /// Makes `pack` a tightly packed picture of the channel's size: the same bytes when they are that already, else
    /// this object's own, which last until the next call. 0 or a `mec_write_error`, which is logged.
    int convert(mec_pack& pack);

private:
    struct source_shape {
        std::string type;
        int32_t width, height, rotation;

        bool operator==(const source_shape&) const = default;
    };

    bool is_ready(const mec_format& format, const scale_source& source) const;
    int set_up(const mec_format& format, const scale_source& source);
    bool transform(const scale_source& source);

    const cam_settings cam_;
    std::optional<source_shape> shape_;  ///< what the scalers are set up for

    // The scaler neither zooms packed pixels nor zooms and turns at once. Such pictures are unpacked upright first.
    std::optional<scale_ctx> unpacker_;
    byte_vector unpacked_;

    scale_ctx placer_;
    byte_vector picture_;
};

}  // namespace jme

// Converts a picture to another layout, size or rotation. docs/local-media.md lists the conversions.
#pragma once

#include <cstdint>

#include "jscale/kernels.h"
#include "jscale/picture.h"

namespace jme {

enum scale_result { scale_ok = 0, scale_invalid = -1, scale_no_conversion = -2 };

/// Its owner fills `src`, `dst` and `radians`, and uses it on one thread at a time. Plane pointers, strides, `left`
/// and `top` may change between pictures; another type, size or rotation needs `scale_init` again.
class scale_ctx {
public:
    scale_source src;
    scale_picture dst;
    int32_t radians = 0;  ///< clockwise, and in degrees despite the name

    /// Chooses the conversion. Every side must be positive and even. A failure changes nothing.
    friend scale_result scale_init(scale_ctx& ctx);

    /// Converts `src.rect` into `dst.rect`; the caller answers for their lying inside the planes. Invalid, with
    /// nothing written, without a conversion, with a plane missing, or with an odd or negative offset or size.
    friend scale_result scale_transform(scale_ctx& ctx);

    /// Forgets the conversion.
    friend void scale_uninit(scale_ctx& ctx) { ctx.conversion_ = nullptr; }

private:
    const struct scale_conversion* conversion_ = nullptr;
    scale::zoom_scratch scratch_;
};

}  // namespace jme

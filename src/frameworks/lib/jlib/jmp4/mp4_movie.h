// Describing recorded tracks as a "moov" box.
#pragma once

#include "jmp4/mp4_lib.h"

namespace jme {

/// Where a recording's samples lie in its file.
struct mp4_data_place {
    uint64_t start = 0;
    bool large = false;  ///< needs 64-bit offsets
};

/// One "trak" for each track that has samples. The box's size depends on `data.large` but not on `data.start`.
mp4_box mp4_build_movie(const std::list<mp4_track>& tracks, mp4_data_place data);

}  // namespace jme

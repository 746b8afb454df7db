// The plug-in for MP4 files: "mp4_read" plays them and "mp4_write" records them. See docs/recording.md.
#pragma once

#include "jmedia/module.h"

namespace jme {

int fmp4_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

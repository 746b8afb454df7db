// The plug-in for raw H.264 files: "h264file_read" plays them and "h264file_write" records them. See docs/recording.md.
#pragma once

#include "jmedia/module.h"

namespace jme {

int fh264file_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

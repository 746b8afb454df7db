// The plug-in with the classes `h264_encode` and `h264_decode`.
#pragma once

#include "jmedia/module.h"

namespace jme {

int fh264_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

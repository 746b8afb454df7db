// The RTSP plug-in: plays from and records to remote servers, and serves remote clients. See docs/rtsp.md.
#pragma once

#include "jmedia/module.h"

namespace jme {

int frtsp_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

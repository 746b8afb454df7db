// The RTMP plug-in: plays and publishes as a client, and serves players and publishers. See docs/rtmp.md.
#pragma once

#include "jmedia/module.h"

namespace jme {

struct rtmp_params;

int frtmp_factory_entry(media_factory& factory, const ctx_event& event);

/// The library's settings, without the callbacks, as the module's parameters give them.
rtmp_params frtmp_read_params(const media_params& params);

}  // namespace jme

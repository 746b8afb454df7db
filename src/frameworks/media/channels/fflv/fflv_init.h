// The plug-in with the class `flv_decode`: FLV1 (Sorenson H.263) to raw pictures.
#pragma once

#include "jmedia/module.h"

namespace jme {

int fflv_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

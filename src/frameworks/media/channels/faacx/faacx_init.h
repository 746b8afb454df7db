// The plug-in with the classes `aac_encode` and `aac_decode`. A build without the encoder library has only the second.
#pragma once

#include "jmedia/module.h"

namespace jme {

int faacx_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

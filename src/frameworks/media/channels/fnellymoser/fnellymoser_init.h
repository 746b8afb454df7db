// The plug-in with the class `nellymoser_decode`: Nellymoser to PCM.
#pragma once

#include "jmedia/module.h"

namespace jme {

int fnellymoser_factory_entry(media_factory& factory, const ctx_event& event);

}  // namespace jme

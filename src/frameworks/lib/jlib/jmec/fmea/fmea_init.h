// The engine's own plug-in. Its four capture classes turn the user's packs into samples, and its four play classes
// hand samples back to the engine.
#pragma once

#include <string>

#include "jmec/mec.h"
#include "jmedia/module.h"

namespace jme {

int fmea_factory_entry(media_factory& factory, const ctx_event& event);

/// Writes a pack into a capture channel, on the calling thread and outside the engine lock. 0 or -1.
int mea_write_sample(media_channel& channel, const mec_pack& pack);

/// "pack[{chl_id[1024], type[video/h264], data[4711]}]"
std::string describe_pack(const mec_pack& pack);

}  // namespace jme

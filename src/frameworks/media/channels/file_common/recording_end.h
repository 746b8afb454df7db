// How a recording channel ends when it has lost its file.
#pragma once

#include <string_view>

#include "jmedia/plugin.h"

namespace jme {

/// Destroys the channel, telling the page why in "destroy.info", and returns `result`. Without its file a recording
/// has nothing left to do, and a retry per sample would only fill the log. `caller` names the hook in the log.
int end_recording(media_channel& channel, std::string_view caller, const char* reason, const ctx_event& event,
                  int result);

}  // namespace jme

// What the wave audio streams need beside winmm's own calls: the names that DirectShow gives the microphones, and the
// volume of a microphone, which winmm keeps in the mixer rather than on the device.
#pragma once

#include "win32.h"

#include <mmsystem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jme::os {

/// The audio input devices in the order of DirectShow's enumerator; empty when COM objects cannot be created.
/// Initialises COM on the calling thread for the time of the call.
std::vector<std::string> audio_input_names();

/// Through the volume control of the device's mixer line for wave-in. 0, or the negative number of the step that
/// failed: -3 mixerGetID, -4 mixerOpen, -5 mixerGetLineInfo, -6 mixerGetLineControls, -7 the control's details.
int get_input_volume(HWAVEIN device, uint32_t& volume);
int set_input_volume(HWAVEIN device, uint32_t volume);

}  // namespace jme::os

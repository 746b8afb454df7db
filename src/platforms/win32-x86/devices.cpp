// This build has no back end for the machine's own sound.
#include "platforms/api/audio.h"

namespace jme::os {

std::shared_ptr<audio_driver> system_audio_driver(audio_direction) {
    return nullptr;
}

}  // namespace jme::os

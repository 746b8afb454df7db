// This build has no back end for the machine's own sound and cameras.
#include "platforms/api/audio.h"
#include "platforms/api/camera.h"

namespace jme::os {

std::shared_ptr<audio_driver> system_audio_driver(audio_direction) {
    return nullptr;
}

std::shared_ptr<camera_driver> system_camera_driver() {
    return nullptr;
}

}  // namespace jme::os

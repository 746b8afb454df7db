// This build has no back end for the machine's own cameras.
#include "platforms/api/camera.h"

namespace jme::os {

std::shared_ptr<camera_driver> system_camera_driver() {
    return nullptr;
}

}  // namespace jme::os

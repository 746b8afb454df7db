#include "faacx/faacx_plugin.h"

namespace jme {

/// The decoder is our own, so it is offered even where the encoder's library is missing.
bool faacx_plugin::add_encoder() {
    return true;
}

}  // namespace jme

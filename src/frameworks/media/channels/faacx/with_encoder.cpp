/*
 * Supplies the add_encoder that registers aac_encode, from PCM to ADTS.
 */
#include "faacx/aac_encode_channel.h"
#include "faacx/faacx_plugin.h"

namespace jme {

bool faacx_plugin::add_encoder() {
    return static_cast<bool>(add_class<aac_encode_channel>("aac_encode", "pack:audio/pcm", "pack:audio/aac/adts"));
}

}  // namespace jme

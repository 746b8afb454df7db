/*
 * Registers the AAC classes when the plug-in is created, the encoder's step first and then the
 * decoder for both framings; creation fails if either step does.
 */
#include "faacx/faacx_init.h"

#include "faacx/aac_decode_channel.h"
#include "faacx/faacx_plugin.h"

namespace jme {

int faacx_plugin::on_create(const media_params&) {
    if (!add_encoder()) return -1;
    return add_class<aac_decode_channel>("aac_decode", "pack:audio/aac/adts,audio/aac/raw", "pack:audio/pcm") ? 0 : -1;
}

int faacx_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<faacx_plugin>(factory, event);
}

}  // namespace jme

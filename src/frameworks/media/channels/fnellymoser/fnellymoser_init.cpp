/*
 * Registers a channel class that turns packed Nellymoser audio into packed PCM, and gives the
 * media factory the entry function for the plug-in that holds it.
 */
#include "fnellymoser/fnellymoser_init.h"

#include "fnellymoser/nellymoser_decode_channel.h"

namespace jme {
namespace {

class fnellymoser final : public media_plugin {
    using media_plugin::media_plugin;

    int on_create(const media_params&) override {
        return add_class<nellymoser_decode_channel>("nellymoser_decode", "pack:audio/nellymoser", "pack:audio/pcm")
                   ? 0
                   : -1;
    }
};

}  // namespace

int fnellymoser_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fnellymoser>(factory, event);
}

}  // namespace jme

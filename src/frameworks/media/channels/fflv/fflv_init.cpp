/*
 * Registers flv_decode when the plug-in is created and fails the creation if the class cannot be
 * added; the entry function hands the plug-in to the factory.
 */
#include "fflv/fflv_init.h"

#include "fflv/flv_decode_channel.h"

namespace jme {
namespace {

class fflv final : public media_plugin {
    using media_plugin::media_plugin;

    int on_create(const media_params&) override {
        return add_class<flv_decode_channel>("flv_decode", "pack:video/flv1", "pack:video/yuv/420p") ? 0 : -1;
    }
};

}  // namespace

int fflv_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fflv>(factory, event);
}

}  // namespace jme

/*
 * Registers a reader and a writer of raw H.264 with the plug-in; the two classes get the same pair
 * of type strings, swapped.
 */
#include "fh264file/fh264file_init.h"

#include "fh264file/h264file_read_channel.h"
#include "fh264file/h264file_write_channel.h"

namespace jme {
namespace {

class fh264file final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params&) override {
        constexpr const char* file = "file.h264:video/h264/nal";
        constexpr const char* samples = "pack:video/h264/nal";
        // The first refusal ends the chain: without the reader the writer is not registered
        // either, and creation returns -1.
        const bool added = add_class<h264file_read_channel>("h264file_read", file, samples) &&
                           add_class<h264file_write_channel>("h264file_write", samples, file);
        return added ? 0 : -1;
    }
};

}  // namespace

int fh264file_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fh264file>(factory, event);
}

}  // namespace jme

#include "fmp4/fmp4_init.h"

#include "fmp4/mp4_read_channel.h"
#include "fmp4/mp4_write_channel.h"

namespace jme {
namespace {

class fmp4 final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params&) override {
        constexpr const char* samples = "pack:video/h264/nal,audio/aac/adts";
        const bool added = add_class<mp4_read_channel>("mp4_read", "file.mp4:video/h264/nal", samples) &&
                           add_class<mp4_write_channel>("mp4_write", samples, "file.mp4:video/h264/nal,audio/aac/adts");
        return added ? 0 : -1;
    }
};

}  // namespace

int fmp4_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<fmp4>(factory, event);
}

}  // namespace jme

#include "file_common/recording_end.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.file_common.recording_end");

namespace jme {

int end_recording(media_channel& channel, std::string_view caller, const char* reason, const ctx_event& event,
                  int result) {
    media_params_set(channel.params, "destroy.info", reason);
    if (media_channel_destroy(channel, &event) != 0) {
        JME_WARN("%.*s(%s) failed when media_channel_destroy().", JME_SV(caller), channel.src.c_str());
    }
    return result;
}

}  // namespace jme

// The parts of a page API instance. Each has its own lock, and none is held across a call into the engine.
#pragma once

#include "jme_x/me_module.h"
#include "jme_x/me_window.h"
#include "jme_x/me_x.h"
#include "jme_x/me_x_update.h"
#include "jme_x/script_queue.h"
#include "jme_x/speaker.h"

namespace jme {

class jmex {
public:
    jmex(jmex_desc& desc, const json_node& container, const json_node* params);

    const std::function<void(std::string_view reason)> redraw;
    const update_settings update;
    const jdsp_desc audio;
    const bool has_speaker;  ///< not with the host's speaker type "none"
    script_queue scripts;
    picture_view view;
    channel_devices devices;
    speaker sound;
    mec_handle engine;
};

os::rectangle read_rectangle(const json_node* json);

/// The engine's "canvas.resize".
mec_event resize_canvas(mec& engine, int32_t chl_id, os::extent size);

}  // namespace jme

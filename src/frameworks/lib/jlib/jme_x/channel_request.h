// Turns a page's channel request into the engine's: cameras and microphones become sources that their devices feed.
#pragma once

#include <string_view>

#include "jme_x/me_module.h"

namespace jme {

struct request_devices {
    device_attachments attachments;
    bool asked_for = false;
    bool has_remote = false;  ///< a source that is no device, and so needs the speaker
};

/// Whether "src" and "dst" are lists of stream objects, each of them no longer than the engine takes.
bool is_well_formed_request(const json_node& request);

/// Attaches the devices that `request` names, one camera and one microphone at most, and rewrites it for the engine.
request_devices attach_request_devices(json_node& request, mec& engine, const jdsp_desc& audio);

}  // namespace jme

// The page API: an engine with the devices, the picture and the script queue that a page needs. Hosts reach it through
// `page_control`. docs/api.md describes the JSON.
//
// The user-interface thread creates, calls and destroys an instance. Texts are UTF-8; those handed out are valid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jmec/mec.h"
#include "platforms/api/screen.h"

namespace jme {

class jmex;

struct jmex_desc {
    std::string container;  ///< the host's JSON; needs "container"."module"
    std::string params;     ///< the page's JSON
    std::string on_event;   ///< the name of the page's event function; without one, scripts are bare JSON
    std::shared_ptr<os::screen_driver> screen;

    /// "event" after a script was queued, "video" after a new picture outside full screen. Called on any thread.
    std::function<void(std::string_view reason)> redraw;
};

struct jmex_msg {
    os::window_message id = os::window_message::paint;
    os::surface* target = nullptr;  ///< what to paint on, for the length of the call
};

enum jmex_error : int32_t {
    jmex_param_invalid = -1,
    jmex_request_invalid = -2,  ///< no JSON, neither "src" nor "dst", or none of its devices opens
    jmex_engine_refused = -3,
};

/// Leaves full screen, closes the devices and ends the engine. No callback runs once it has returned.
struct jmex_destroy {
    void operator()(jmex* instance) const;
};
using jmex_ptr = std::unique_ptr<jmex, jmex_destroy>;

/// Null on failure, with `failure` as in `mec_create`. The start scripts are queued, without a call of `redraw`.
jmex_ptr jmex_create(jmex_desc desc, std::string* failure = nullptr);

/// The channel's id or a `jmex_error`.
int32_t jmex_chl_create(jmex& instance, std::string_view request);

/// The engine's result.
int32_t jmex_chl_destroy(jmex& instance, int32_t chl_id);

/// The reply, in which every failure is told; nothing only for an empty method.
std::optional<std::string> jmex_ctrl(jmex& instance, int32_t chl_id, std::string_view method, std::string_view params);

/// The oldest queued script, and how many are left. Also closes the devices of channels that have ended.
std::optional<std::string> jmex_event_pop(jmex& instance, size_t* pending = nullptr);

void jmex_msg_proc(jmex& instance, const jmex_msg& message);

/// The engine's two callbacks. Any thread.
int jmex_on_event(jmex& instance, const mec_event& event);
void jmex_on_pack(jmex& instance, const mec_pack& pack);

}  // namespace jme

/*
 * Describes the "rtdp" scheme as constant data and passes it to the shared peer-to-peer plug-in
 * template, which is given its port, its transport, the function that creates a node and its log
 * modules from here.
 */
#include "frtdp/frtdp_init.h"

#include "jp2pex/p2pex.h"
#include "p2p_media/p2p_plugin.h"

namespace jme {
namespace {

// Constant-initialised, like the scheme that refers to them, so neither depends on the order in
// which static objects of different files are set up.
constinit log_module init_log("media.channels.frtdp.frtdp_init");
constinit log_module request_log("media.channels.frtdp._frtdp");
constinit log_module stream_log("media.channels.frtdp.frtdp_utils");
constinit log_module send_log("media.channels.frtdp.rtdp_send_channel");
constinit log_module recv_log("media.channels.frtdp.rtdp_recv_channel");

constexpr const char* name = "rtdp";

}  // namespace

constinit const p2p_media::scheme rtdp_scheme{.name = name,
                                              .default_port = 8606,
                                              .transport = "p2pex",
                                              .create_node = p2pex_create,
                                              .init_log = {init_log, name},
                                              .request_log = {request_log, name},
                                              .stream_log = {stream_log, name},
                                              .send_log = {send_log, name},
                                              .recv_log = {recv_log, name}};

int frtdp_factory_entry(media_factory& factory, const ctx_event& event) {
    // The scheme is a template argument, so this plug-in is a type of its own, distinct from that
    // of another scheme.
    return media_plugin::entry<p2p_media::plugin_for<rtdp_scheme>>(factory, event);
}

}  // namespace jme

#include "fjutp/fjutp_init.h"

#include <algorithm>

#include "jutp/utp.h"
#include "p2p_media/p2p_plugin.h"
#include "platforms/api/system.h"

namespace jme {
namespace {

constinit log_module init_log("media.channels.fjutp.fjutp_init");
constinit log_module request_log("media.channels.fjutp._fjutp");
constinit log_module stream_log("media.channels.fjutp.fjutp_utils");
constinit log_module send_log("media.channels.fjutp.jutp_send_channel");
constinit log_module recv_log("media.channels.fjutp.jutp_recv_channel");

constexpr const char* name = "jutp";

bool is_one_of(const char* variable, std::initializer_list<std::string_view> values) {
    return std::ranges::count(values, os::environment(variable).value_or("")) != 0;
}

}  // namespace

constinit const p2p_media::scheme jutp_scheme{.name = name,
                                              .default_port = 8608,
                                              .transport = "utp",
                                              .create_node = utp_create,
                                              .needs_valid_proxy_ip = true,
                                              .accepts_connections = true,
                                              .scrambles = fjutp_env_switch,
                                              .init_log = {init_log, name},
                                              .request_log = {request_log, name},
                                              .stream_log = {stream_log, name},
                                              .send_log = {send_log, name},
                                              .recv_log = {recv_log, name}};

int fjutp_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<p2p_media::plugin_for<jutp_scheme>>(factory, event);
}

bool fjutp_env_switch() {
    static const bool plain = is_one_of("jutp_debug", {"1", "yes", "true", "enable"}) &&
                              is_one_of("jutp_scramble", {"0", "disable", "no", "false"});
    return !plain;
}

}  // namespace jme

// All that differs between the two peer-to-peer plug-ins. frtdp and fjutp each fill it in once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jtunnel/log.h"
#include "jtunnel/node.h"

namespace jme::p2p_media {

struct scheme {
    const char* name;  ///< "rtdp": of the URLs, and the start of the class names and of most keys
    uint16_t default_port;

    const char* transport;  ///< "p2pex": the start of the transport's function names, for the log
    p2p::node_ptr (*create_node)(const p2p::node_create_param&);

    bool needs_valid_proxy_ip = false;  ///< otherwise a text that is no address means any address
    bool accepts_connections = false;   ///< links that only keep a tunnel open
    bool (*scrambles)() = nullptr;      ///< null where the transport decides

    // In these logs '@' stands for `name`.
    p2p::log_target init_log, request_log, stream_log, send_log, recv_log;
};

/// "rtdp.type" from "rtdp" and "type".
inline std::string key_of(std::string_view scheme_name, std::string_view key) {
    return std::string(scheme_name).append(".").append(key);
}

}  // namespace jme::p2p_media

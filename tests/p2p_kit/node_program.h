// What the programs that tests start in network namespaces share: `program jp2pex|jutp [role]`.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "p2p_kit/transports.h"

namespace jme::test {

/// A line for the script that waits for it.
inline void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

/// Runs `play` on the transport that the first argument names, with the role that the second gives, if `play` takes
/// one. 2 for any other call.
inline int node_main(int argc, char** argv, int (*play)(const transport& kind, const std::string& role)) {
    if (argc != 3) return 2;
    return play(std::string_view(argv[1]) == "jutp" ? jutp_transport : jp2pex_transport, argv[2]);
}

inline int node_main(int argc, char** argv, int (*play)(const transport& kind)) {
    if (argc != 2) return 2;
    return play(std::string_view(argv[1]) == "jutp" ? jutp_transport : jp2pex_transport);
}

}  // namespace jme::test

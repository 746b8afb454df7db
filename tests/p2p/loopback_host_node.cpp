// loopback_host_node jp2pex|jutp: on a host whose only address is loopback, dials peers elsewhere one after another.
// Started under a tracer that counts how often the system is asked for a route.
#include "p2p_kit/node_program.h"

namespace jme::test {
namespace {

using namespace p2p;

constexpr int peers = 20;

int dial(const transport& kind) {
    const node_ptr node = kind.create({.p2pid = "lonely"});
    if (!node) return 1;
    std::vector<link_ptr> links;
    for (int peer = 1; peer <= peers; ++peer) {
        // Each peer has a tunnel of its own, whose first connect goes out at once.
        links.push_back(link_create({.cb = node, .remote_addr = "198.51.100.1", .remote_port = uint16_t(9000 + peer)}));
        if (!links.back()) return 1;
        node_wait(*node);
    }
    return 0;
}

}  // namespace
}  // namespace jme::test

int main(int argc, char** argv) {
    return jme::test::node_main(argc, argv, &jme::test::dial);
}

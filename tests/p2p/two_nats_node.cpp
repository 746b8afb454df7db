// One of the three nodes of two_nats.sh: two_nats_node jp2pex|jutp relay|callee|caller
#include <atomic>
#include <cstdio>

#include "p2p_kit/node_program.h"
#include "support/support.h"

namespace jme::test {
namespace {

using namespace p2p;

constexpr const char* relay_ip = "198.51.100.1";
constexpr uint16_t relay_port = 8606;

void accept_and_echo(const link_ptr& invited, byte_span /*request*/) {
    link_accept(*invited, {.on_data = [](const link_ptr& link, byte_span message) { link_send(*link, message); }});
}

bool connects(const link_ptr& link) {
    return link && wait_until([&] { return link_is_connected(*link); });
}

int call(const node_ptr& node) {
    static const byte_vector message = random_bytes(1'000'000);
    static std::atomic<bool> echoed = false;
    const auto on_data = [](const link_ptr&, byte_span echo) { echoed = std::ranges::equal(echo, message); };
    const link_ptr link = link_create({.cb = node,
                                       .remote_p2pid = "callee",
                                       .proxy_addr = relay_ip,
                                       .proxy_port = relay_port,
                                       .flag_confusion = true,
                                       .settings = {.on_data = on_data}});
    if (!connects(link)) return 1;
    link_send(*link, message);
    if (!wait_until([] { return echoed.load(); })) return 1;
    std::printf("%s echoed %zu bytes\n", link_remote_p2pid(*link).c_str(), message.size());
    return 0;
}

int play(const transport& kind, const std::string& role) {
    const node_ptr node = kind.create({.p2pid = role,
                                       .proxy_local = role == "relay",
                                       .proxy_port = {relay_port},
                                       .own_thread = true,
                                       .on_link_request = accept_and_echo});
    if (!node) return 1;
    if (role != "relay" && !connects(link_create({.cb = node, .remote_addr = relay_ip, .remote_port = relay_port}))) {
        return 1;
    }
    if (role == "caller") return call(node);
    say("ready");
    std::getchar();  // until the script closes our input
    return 0;
}

}  // namespace
}  // namespace jme::test

int main(int argc, char** argv) {
    return jme::test::node_main(argc, argv, &jme::test::play);
}

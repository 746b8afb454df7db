// A seeded network with a clock of its own, on which minutes pass in milliseconds. One thread uses it and its nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "jtunnel/network.h"
#include "p2p_kit/transports.h"

namespace jme::test {

/// 198.51.100.x. Private addresses would switch pacing off.
constexpr uint32_t public_ip(uint8_t host) {
    return 0xc6336400 | host;
}

struct datagram {
    endpoint from;
    endpoint to;
    byte_vector bytes;
    uint64_t sent_ms = 0;  ///< since the simulation began
};

/// What happens to every datagram, in either direction.
struct path_conditions {
    uint32_t delay_ms = 1;
    double loss = 0;
    double duplication = 0;
    double reordering = 0;     ///< the share that takes up to 50 ms longer
    uint32_t jitter_ms = 0;    ///< every datagram takes up to this much longer
    uint32_t uplink_kbps = 0;  ///< of each host, counting 50 bytes of headers; 0 is no limit
    uint32_t queue_ms = 500;   ///< what would wait longer for the uplink is lost
};

struct host_setup {
    uint32_t ip = 0;
    uint32_t private_ip = 0;  ///< what a host behind a NAT takes for its address
    uint64_t clock_start_ms = 1'000'000;
};

class simulated_internet {
public:
    explicit simulated_internet(uint32_t seed = 1)
        : draw([numbers = std::mt19937(~seed)]() mutable { return static_cast<uint32_t>(numbers()); }), random_(seed) {}
    simulated_internet(const simulated_internet&) = delete;
    simulated_internet& operator=(const simulated_internet&) = delete;

    /// A node on a host of its own. The simulation drives it for as long as the handle is kept.
    p2p::node_ptr add_node(const transport& kind, p2p::node_create_param param, const host_setup& where);

    /// Sends as a host that has no node.
    void inject(endpoint from, endpoint to, byte_span bytes);

    void run_for(uint64_t ms);

    /// False when the condition does not hold within that much simulated time.
    [[nodiscard]] bool run_until(const std::function<bool()>& condition, uint64_t limit_ms = 60'000);

    uint64_t now_ms() const { return now_us_ / 1000; }

    path_conditions path;

    /// What the nodes draw where strangers must not guess: a generator of its own, so that the path's conditions
    /// come out as they would without.
    std::function<uint32_t()> draw;

    /// Sees every datagram as it leaves, and says whether it goes on.
    std::function<bool(const datagram&)> filter;

    /// As a NAT that gives a port a new mapping: from now on what `inside` sends leaves from `outside`, what comes to
    /// `outside` reaches it, and what still comes to the old mapping is lost.
    void rebind(endpoint inside, endpoint outside);

    /// What a send comes to at the socket. Anything but `ok` keeps the datagram from leaving.
    std::function<os::io_status(const datagram&)> socket_fault;

private:
    class host;
    class port;

    os::io_status send(datagram outgoing);
    bool chance(double share);
    void step(uint64_t until_us);

    std::mt19937 random_;
    uint64_t now_us_ = 0;
    uint64_t next_idle_pass_us_ = 0;
    std::multimap<uint64_t, datagram> under_way_;  ///< by the time of arrival
    std::map<uint32_t, uint64_t> uplink_free_us_;
    std::map<endpoint, port*> ports_;
    std::map<endpoint, endpoint> outside_of_;  ///< of rebound ports
    std::map<endpoint, endpoint> inside_of_;
    std::vector<std::weak_ptr<p2p::node_cb>> nodes_;
};

}  // namespace jme::test

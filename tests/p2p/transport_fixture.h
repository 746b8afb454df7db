// Nodes on the simulated network that record what happens to their links.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "p2p_kit/scripted_peer.h"
#include "p2p_kit/simulated_internet.h"
#include "support/support.h"

namespace jme::test {

using namespace p2p;
using testing::ElementsAre;
using testing::IsEmpty;

inline constexpr endpoint server_address{public_ip(1), 8606};

/// One end of a link, and all that it was told.
struct link_end {
    link_ptr link;
    std::string request;
    std::vector<byte_vector> messages;
    std::vector<int> notices;  ///< but for those of bandwidth
    std::vector<uint32_t> shares;
    uint32_t released_value = 0;  ///< of the released notice

    bool told(link_notify_type type) const { return std::ranges::count(notices, type) > 0; }

    link_settings recording(link_settings settings) {
        settings.on_data = [this](const link_ptr&, byte_span message) { messages.push_back(to_vector(message)); };
        settings.on_notify = [this](const link_ptr&, const link_notify& notice) {
            if (notice.type == link_notify_bandwidth) {
                shares.push_back(notice.value);
            } else {
                notices.push_back(notice.type);
                if (notice.type == link_notify_released) released_value = notice.value;
            }
        };
        return settings;
    }
};

struct recorded_node {
    std::list<link_end> opened;
    std::list<link_end> invited;
    bool accepts = true;
    node_ptr node;

    link_end& open(link_create_param param) {
        link_end& end = opened.emplace_back();
        param.cb = node;
        param.settings = end.recording(param.settings);
        end.link = link_create(param);
        return end;
    }

    link_end& dial(const link_settings& settings = {}) {
        return open(
            {.remote_addr = ip_text(server_address.ip), .remote_port = server_address.port, .settings = settings});
    }

    link_end& dial_through_server(const std::string& p2pid) {
        return open(
            {.remote_p2pid = p2pid, .proxy_addr = ip_text(server_address.ip), .proxy_port = server_address.port});
    }
};

class simulation {
public:
    explicit simulation(const transport& used, uint32_t seed = 1) : kind(used), internet(seed) {}

    /// The nodes still send their releases, when what the hooks refer to is gone.
    ~simulation() {
        internet.filter = nullptr;
        internet.socket_fault = nullptr;
    }

    recorded_node& add(node_create_param param, const host_setup& where) {
        recorded_node& added = nodes_.emplace_back();
        param.on_link_request = [&added](const link_ptr& link, byte_span request) {
            link_end& end =
                added.invited.emplace_back(link_end{.link = link, .request = std::string(text_of(request))});
            if (added.accepts) link_accept(*link, end.recording({}));
        };
        added.node = internet.add_node(kind, param, where);
        return added;
    }

    recorded_node& add_server(node_create_param param = {.p2pid = "server"}, uint64_t clock_start_ms = 1'000'000) {
        param.proxy_local = true;
        param.proxy_port = {server_address.port};
        return add(param, {.ip = server_address.ip, .clock_start_ms = clock_start_ms});
    }

    recorded_node& add_client(const std::string& p2pid = "a", uint8_t host = 2) {
        return add({.p2pid = p2pid}, {.ip = public_ip(host)});
    }

    [[nodiscard]] bool await(const link_end& end, link_notify_type type, uint64_t limit_ms = 60'000) {
        return internet.run_until([&] { return end.told(type); }, limit_ms);
    }

    /// From now on, keeps in `seen` what `passes` is asked about.
    void watch(const std::function<bool(const datagram&)>& passes = nullptr) {
        internet.filter = [this, passes](const datagram& sent) {
            seen.push_back(sent);
            return !passes || passes(sent);
        };
    }

    /// Scrambling leaves the type readable.
    static int type_of(const datagram& sent) { return sent.bytes[0] & 0x0f; }

    std::vector<datagram> seen_from(uint32_t ip, msg_type type) const {
        std::vector<datagram> found;
        std::ranges::copy_if(seen, std::back_inserter(found),
                             [&](const datagram& sent) { return sent.from.ip == ip && type_of(sent) == type; });
        return found;
    }

    const transport kind;
    std::vector<datagram> seen;
    simulated_internet internet;

private:
    std::list<recorded_node> nodes_;
};

/// Runs a case once for each transport.
class on_both_transports : public testing::TestWithParam<transport>, public simulation {
protected:
    on_both_transports() : simulation(GetParam()) {}
};

#define INSTANTIATE_ON_BOTH_TRANSPORTS(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::ValuesIn(transports), testing::PrintToStringParamName())

/// For cases that would log thousands of refusals.
inline void silence_logs() {
    // A tag is known to the logger only once it has been asked for its level.
    for (const transport& kind : transports) kind.create({});
    printf_ex_level_set("", 0);
}

}  // namespace jme::test

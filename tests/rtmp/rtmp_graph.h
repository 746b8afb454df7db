// A graph with the RTMP plug-in, whose server serves each path under its own name.
#pragma once

#include <stdexcept>
#include <vector>

#include "frtmp/frtmp_init.h"
#include "graph_kit/test_graph.h"

namespace jme::test {

class rtmp_graph : public test_graph {
public:
    // The same number goes into the server's setting and into `port`, so a test connects where the
    // server was told to listen. The default asks free_port() anew for each graph.
    explicit rtmp_graph(uint16_t server_port = free_port(), std::vector<factory_spec> others = {})
        : test_graph(with_rtmp(std::move(others)), {"rtmp.net.port=" + std::to_string(server_port), name_by_path}),
          port(server_port) {}

    // Turns a missed event into an exception, which ends the test at the wait instead of letting
    // it run on.
    void wait_for(std::string_view channel_class, std::string_view name, size_t count = 1) const {
        if (!wait_for_event(channel_class, name, count)) {
            throw std::runtime_error(std::string(channel_class) + " never saw " + std::string(name));
        }
    }

    const uint16_t port;

private:
    static std::vector<factory_spec> with_rtmp(std::vector<factory_spec> others) {
        others.insert(others.begin(), {"frtmp.a", frtmp_factory_entry});
        return others;
    }

    // Acts only on a channel's own "create" event, and only if its src starts with '/': "/live/a"
    // gets the name "/live/a". Everything else passes with the same 0.
    static int name_by_path(media_channel& channel, const ctx_event& event) {
        if (event.name == "create" && event.target == &channel && channel.src.starts_with('/')) {
            media_params_set(channel.params, "name", channel.src);
        }
        return 0;
    }
};

}  // namespace jme::test

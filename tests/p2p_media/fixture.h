// Graphs with one peer-to-peer plug-in each, and a peer that has only the transport and writes its messages by hand.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fjutp/fjutp_init.h"
#include "frtdp/frtdp_init.h"
#include "graph_kit/test_graph.h"
#include "jcore/sys/jthread.h"
#include "jtunnel/link.h"

namespace jme::test {

struct plugin_under_test {
    const p2p_media::scheme* traits;
    media_factory_function* entry;

    friend std::ostream& operator<<(std::ostream& out, const plugin_under_test& it) { return out << it.traits->name; }
};

#define INSTANTIATE_ON_BOTH_SCHEMES(suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                               \
                             testing::Values(plugin_under_test{&rtdp_scheme, frtdp_factory_entry},  \
                                             plugin_under_test{&jutp_scheme, fjutp_factory_entry}), \
                             testing::PrintToStringParamName())

/// One link of a `bare_peer`, and all that it has brought.
class bare_link {
public:
    p2p::link_ptr link;
    std::string request;  ///< when the other end opened it

    void send(std::string_view text) const { p2p::link_send(*link, bytes_of(text)); }

    /// As the other end knows it.
    std::string id() const { return std::to_string(static_cast<int32_t>(p2p::link_peer_link_id(*link))); }
    std::string asked(std::string_view key) const {
        return media_params_get(media_params_create(request), key).value_or("");
    }

    [[nodiscard]] bool is_accepted() const {
        return wait_until([this] { return p2p::link_is_connected(*link) || !p2p::link_is_active(*link); }) &&
               p2p::link_is_connected(*link);
    }
    [[nodiscard]] bool is_released() const {
        return wait_until([this] { return !p2p::link_is_active(*link); });
    }

    /// Empty when it does not come.
    std::string message(size_t index) const {
        std::string found;
        std::ignore = wait_until([&] {
            const std::lock_guard lock(inbox_->mutex);
            if (index < inbox_->messages.size()) found = inbox_->messages[index];
            return !found.empty();
        });
        return found;
    }

    p2p::link_settings settings() const {
        return {.on_data = [to = inbox_](const p2p::link_ptr&, byte_span data) {
            const std::lock_guard lock(to->mutex);
            to->messages.emplace_back(text_of(data));
        }};
    }

private:
    struct inbox {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<inbox> inbox_ = std::make_shared<inbox>();
};

/// Dials one port, and accepts every link that is opened to it.
class bare_peer {
public:
    bare_peer(const p2p_media::scheme& traits, const std::string& id, uint16_t port)
        : port_(port),
          node_(traits.create_node(
              {.p2pid = id, .on_link_request = [this](auto& link, byte_span request) { accept(link, request); }})),
          thread_(jthread_create([this] { drive(); })) {}
    ~bare_peer() { p2p::node_destroy(*node_); }

    bare_link open(std::string_view request) const {
        bare_link opened;
        opened.link = p2p::link_create({.cb = node_,
                                        .remote_addr = "127.0.0.1",
                                        .remote_port = port_,
                                        .settings = opened.settings(),
                                        .data = bytes_of(request)});
        return opened;
    }

    bare_link accepted(size_t index) const {
        const bool came = wait_until([&] {
            const std::lock_guard lock(mutex_);
            return index < accepted_.size();
        });
        if (!came) throw std::runtime_error("no link was opened");
        const std::lock_guard lock(mutex_);
        return accepted_[index];
    }

    /// A deaf peer can send, but acknowledges nothing.
    void set_deaf(bool deaf) {
        deaf_ = deaf;
        std::ignore = wait_until([&] { return resting_ == deaf; });
    }

private:
    void accept(const p2p::link_ptr& link, byte_span request) {
        bare_link offered;
        offered.link = link;
        offered.request = text_of(request);
        p2p::link_accept(*link, offered.settings());
        const std::lock_guard lock(mutex_);
        accepted_.push_back(offered);
    }

    void drive() {
        while (p2p::node_is_active(*node_)) {
            resting_ = deaf_.load();
            if (resting_) {
                std::this_thread::sleep_for(1ms);
            } else {
                p2p::node_wait(*node_);
            }
        }
    }

    const uint16_t port_;
    mutable std::mutex mutex_;
    std::vector<bare_link> accepted_;
    std::atomic<bool> deaf_ = false, resting_ = false;
    const p2p::node_ptr node_;
    jthread thread_;
};

class p2p_fixture : public testing::TestWithParam<plugin_under_test> {
protected:
    const p2p_media::scheme& traits() const { return *GetParam().traits; }

    /// With the scheme's name for every '@'.
    std::string text(std::string_view pattern) const {
        std::string result;
        for (const char c : pattern) result += c == '@' ? traits().name : std::string(1, c);
        return result;
    }

    std::string url(std::string_view path = "/live/cam") const {
        return text("@://127.0.0.1:") + std::to_string(port) + std::string(path);
    }

    /// An engine's host settings.
    std::string listener_json() const {
        return text("{module: {@: {proxy: {local: 1, port: ") + std::to_string(port) + "}}}}";
    }

    test_graph client_graph(std::string_view conf = {}) const {
        return test_graph({{text("f@.a"), GetParam().entry}}, {.conf = text(conf)});
    }

    /// Its peer id is "server", and it names every peer's channel "a".
    test_graph server_graph(const std::string& conf = {}) const {
        const auto name_it = [](media_channel& channel, const ctx_event& event) {
            if (event.name == "create" && event.target == &channel) media_params_set(channel.params, "name", "a");
            return 0;
        };
        return test_graph(
            {{text("f@.a"), GetParam().entry}},
            {text(conf + "\n@.id=server\n@.proxy.local=1\n@.proxy.port=" + std::to_string(port)), name_it});
    }

    media_ref<media_channel> dial(test_graph& graph, std::string_view channel_class) const {
        return graph.create(text(channel_class), "name=a\nsrc=" + url());
    }

    /// The control link of a peer that has a channel of this class.
    bare_link open_channel(const bare_peer& peer, std::string_view from_class) const {
        const bare_link control =
            peer.open(text("@.type=channel\n@.src=" + url() + "\n@.channel.class.from=") + text(from_class));
        if (!control.is_accepted()) throw std::runtime_error("the channel was refused");
        return control;
    }

    bare_link open_stream(const bare_peer& peer, const bare_link& control,
                          const std::string& members = "major=video\nsub=flv1") const {
        return peer.open(text("@.type=istream\n@.ctrl_link_id=" + control.id() + '\n' + members));
    }

    /// A control, about `stream` when there is one.
    std::string control_event(const std::string& name, const bare_link* stream = nullptr,
                              const std::string& members = {}) const {
        const std::string target = stream ? "@.event.target.link_id=" + stream->id() + '\n' : "";
        return text("@.event.type=ctrl\n@.event.sub=" + name + '\n' + target + members);
    }

    const uint16_t port = free_port();
};

/// A sample message with the shortest header.
inline std::string sample_message(std::string_view data) {
    return '\x04' + std::string(11, '\0') + std::string(data);
}

inline std::vector<std::string> data_of(const test_sink& sink) {
    std::vector<std::string> all;
    for (const sample_ref& sample : sink.samples()) all.emplace_back(text_of(sample->data()));
    return all;
}

/// The controls that the graph's sources have got, each with its "kbps" if any. Not "idr", which comes at any time.
inline std::vector<std::string> controls_of(const test_graph& graph) {
    std::vector<std::string> all;
    for (const recorded_event& event : graph.events()) {
        if (event.channel_class == "test_source" && event.name.starts_with("ctrl.") && event.name != "ctrl.idr") {
            all.push_back(event.name.substr(5) + event.param("kbps"));
        }
    }
    return all;
}

}  // namespace jme::test

// A module with the factories under test, channels that feed and record samples, and a record of what the module saw.
//
//     test_graph graph({{"h264.a", fh264_factory_entry}});
//     test_sink sink(graph, "name=a", "video/yuv/420p");
//     const auto decoder = graph.create("h264_decode", "name=a");
//     test_source source(graph, "name=a", {"video", "h264/nal"});
//     source.write(picture, 40, true);
//     EXPECT_EQ(sink.samples().size(), 1u);
//
// Channels of one "name" link by themselves. Everything here is thread-safe, and a failure to set up throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jmedia/module.h"
#include "support/support.h"

namespace jme::test {

struct factory_spec {
    std::string file;
    media_factory_function* entry;
};

/// An event as the module's callback saw it.
struct recorded_event {
    std::string channel_class;
    std::string name;  ///< with its sub: "create", "destroy", "link.linked", "ctrl.idr", "ctrl.notify.seg"
    media_kind target = media_kind::null;
    media_params params;  ///< as they were then; "destroy" of a channel carries the channel's, with "destroy.info"

    std::string param(std::string_view key) const { return media_params_get(params, key).value_or(""); }
};

struct graph_options {
    std::string conf;  ///< the module's parameter text

    /// Plays the engine after each event is recorded; for example it gives a server's channel its "name" on "create".
    media_channel_on_event on_event;
};

class test_graph {
public:
    explicit test_graph(const std::vector<factory_spec>& factories = {}, graph_options options = {});
    test_graph(const test_graph&) = delete;
    test_graph& operator=(const test_graph&) = delete;
    ~test_graph();

    media_module& module() const { return *module_; }

    /// Registers a class of the test's own.
    media_ref<media_channel_class> add_class(media_channel_class_desc desc);

    /// A channel from a parameter text such as "name=a\nsrc=file:x.mp4". Null when it is refused.
    media_ref<media_channel> create(std::string_view channel_class, std::string_view params = {});

    std::vector<recorded_event> events() const;

    /// Those of one class and name. "create" and "destroy" mean the channel's own, not those of its streams.
    std::vector<recorded_event> events(std::string_view channel_class, std::string_view name) const;
    [[nodiscard]] bool wait_for_event(std::string_view channel_class, std::string_view name, size_t count = 1) const;

private:
    struct event_log;

    media_ref<media_module> module_;
    media_ref<media_factory> own_factory_;
    std::shared_ptr<event_log> log_;  ///< goes before the module, which would report its parameter sets as lost
};

/// Sends a control with the channel itself as its target, as a page does.
int send_ctrl(media_channel& channel, std::string_view name, std::string_view params = {});

/// A channel of the class "test_source" with one output stream. Controls sent to it are among the graph's events.
class test_source {
public:
    test_source(test_graph& graph, std::string_view params, const media_type_desc& type);
    test_source(const test_source&) = delete;
    test_source& operator=(const test_source&) = delete;
    ~test_source();

    media_channel& channel() const { return ostream_->channel(); }
    media_ostream& ostream() const { return *ostream_; }

    /// The result of `media_sample_write`.
    int write(byte_span data, uint32_t time_stamp = 0, bool key = false) const;

private:
    media_ref<media_ostream> ostream_;
};

using sample_ref = media_ref<const media_sample>;

/// A channel of the class "test_sink" that keeps every sample.
class test_sink {
public:
    test_sink(test_graph& graph, std::string_view params, std::string_view types = "video/*,audio/*");
    test_sink(const test_sink&) = delete;
    test_sink& operator=(const test_sink&) = delete;
    ~test_sink();

    media_channel& channel() const { return *channel_; }

    /// So far, in order of arrival: all, or those whose type begins with `type` ("video", "audio/aac/adts").
    std::vector<sample_ref> samples(std::string_view type = {}) const;
    [[nodiscard]] bool wait_for_samples(size_t count, std::string_view type = {}) const;

    /// Sends a control to the producer of its first linked input of that type, as a sender asks for "idr". Throws when
    /// there is none.
    int ctrl_upstream(std::string_view name, std::string_view params = {}, std::string_view type = {}) const;

private:
    struct recording;

    std::shared_ptr<recording> recording_;
    media_ref<media_channel> channel_;
};

}  // namespace jme::test

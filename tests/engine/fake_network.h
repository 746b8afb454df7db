// A plug-in whose remote clients the test plays, added to the graph of the running engines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "jmec/mec_module.h"

namespace jme::test {

// Puts a factory with two channel classes into the graph that the engines share, so that a test
// can connect channels by class name and URL, open streams on a publisher, write samples to them
// and look channels up by name. The constructor registers the two classes, so they can be
// connected to at once; a test that needs another class adds it before it connects. open_stream
// yields the stream that send writes to.
class fake_network {
public:
    fake_network() {
        {
            // Held for the read of the graph alone: the factory and its classes are created after
            // the scope has released it.
            const engine_lock lock;
            graph_ = mec_module::instance().graph();
        }
        factory_ = media_factory_create(
            *graph_, "fake.a", [](media_factory&, const ctx_event&) { return 0; }, nullptr);
        add_class({"publisher", "fake:video/*,audio/*", "pack:video/*,audio/*"});
        add_class({"viewer", "pack:video/h264/nal,video/flv1,audio/aac/adts", "fake:video/*,audio/*"});
    }

    /// Without callbacks, the class accepts everything.
    void add_class(media_channel_class_desc desc) {
        if (!desc.channel_on_event) desc.channel_on_event = [](media_channel&, const ctx_event&) { return 0; };
        if (!desc.channel_on_write) desc.channel_on_write = [](auto&, auto&, auto&, auto&) { return 0; };
        // A failure ends add_class only, since ASSERT_TRUE just returns from the function it
        // stands in.
        ASSERT_TRUE(media_channel_class_create(*factory_, std::move(desc), nullptr));
    }

    /// Null when the engine refuses the client.
    media_ref<media_channel> connect(std::string_view class_name, std::string_view url, std::string_view more = {}) {
        media_params params = media_params_create(more);
        media_params_set(params, "src", url);
        // The search result is dereferenced at once, so class_name must name a class that is
        // already registered.
        return media_channel_create(*media_search_channel_class(*graph_, factory_.get(), class_name), &params, nullptr);
    }

    /// The channels that bear this name, newest first.
    std::vector<media_ref<media_channel>> group(std::string_view name) const {
        return media_name_get(*graph_, name).value_or(media_name_group()).channels;
    }

private:
    // Declared before factory_ and so destroyed after it: the factory's reference is dropped
    // first.
    media_ref<media_module> graph_;
    media_ref<media_factory> factory_;
};

inline media_ref<media_ostream> open_stream(media_channel& publisher, std::string_view type, byte_span format = {}) {
    media_type_desc desc = media_type_split(type);
    desc.format_capacity = format.size();
    desc.format = format;
    return media_ostream_create(publisher, desc, nullptr, nullptr);
}

inline int send(media_ostream& ostream, byte_span data, uint32_t time_stamp = 0) {
    const media_ref<media_sample> sample = media_sample_create(ostream.type(), data);
    sample->time_stamp = time_stamp;
    return media_sample_write(ostream, *sample, nullptr);
}

inline constexpr char serve_all[] = R"({vhosts: [{name: "/live", type: "all"}]})";

}  // namespace jme::test

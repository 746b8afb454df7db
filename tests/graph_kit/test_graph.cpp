/*
 * Builds a media module for a test and keeps what passes through it. The module's callback logs
 * each event before the test's own handler may answer it, and a sink stores a reference to each
 * sample it receives. Both lists are locked, because workers may fill them while the test polls
 * copies of them. Sources and sinks register a channel class through the graph's own factory and
 * destroy it at their end, unless it is already gone.
 */
#include "graph_kit/test_graph.h"

#include <mutex>
#include <stdexcept>

namespace jme::test {
namespace {

template <class T>
struct shared_list {
    void add(T item) {
        const std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }

    // Copies the matches under the lock, so later additions do not touch the caller's result.
    // `test` runs under the lock too and must not use the same list, since std::mutex is not
    // recursive.
    template <class Test>
    std::vector<T> select(Test test) {
        const std::lock_guard lock(mutex);
        std::vector<T> selected;
        for (const T& item : items) {
            if (test(item)) selected.push_back(item);
        }
        return selected;
    }

    std::mutex mutex;
    std::vector<T> items;
};

template <class T>
media_ref<T> required(media_ref<T> object, std::string_view what) {
    if (!object) throw std::runtime_error("the test graph has no " + std::string(what));
    return object;
}

// An entry that registers nothing: the factory made with it just holds the classes that tests add.
int obey(media_factory&, const ctx_event&) {
    return 0;
}

int consent(media_channel&, const ctx_event&) {
    return 0;
}

/// Each source and sink has a class of its own, which goes with it.
media_ref<media_channel> create_sole_channel(test_graph& graph, media_channel_class_desc desc,
                                             std::string_view params) {
    const media_params set = media_params_create(params);
    return required(media_channel_create(*graph.add_class(std::move(desc)), &set, nullptr), "channel");
}

void destroy_with_class(const media_channel& channel) {
    // The class is no longer alive if the test has destroyed the module itself, as some do.
    if (channel.channel_class().alive()) media_channel_class_destroy(channel.channel_class(), nullptr);
}

}  // namespace

// A struct declared in the header cannot be defined as an alias, hence the empty derivation.
struct test_graph::event_log : shared_list<recorded_event> {};
struct test_sink::recording : shared_list<sample_ref> {};

test_graph::test_graph(const std::vector<factory_spec>& factories, graph_options options)
    : log_(std::make_shared<event_log>()) {
    // The callback shares ownership of the log, so it can still record after the graph has
    // released its own pointer. Recording comes first, so an event that `next` refuses is in the
    // log as well.
    const auto record = [log = log_, next = std::move(options.on_event)](media_channel& channel,
                                                                         const ctx_event& event) {
        log->add({channel.channel_class().name(),
                  std::string(event.name) + (event.sub.empty() ? "" : ".") + std::string(event.sub),
                  event.target ? event.target->kind() : media_kind::null, media_params_dup(event.params)});
        return next ? next(channel, event) : 0;
    };
    module_ = media_module_create({std::move(options.conf), record});
    for (const auto& [file, entry] : factories) {
        if (media_factory_create(*module_, file, entry, nullptr)) continue;
        // The destructor does not run for an object whose constructor throws, so the module has to
        // be ended here.
        media_module_destroy(*module_);
        throw std::runtime_error("the factory " + file + " failed");
    }
    own_factory_ = media_factory_create(*module_, "test.a", obey, nullptr);
}

test_graph::~test_graph() {
    if (module_->alive()) media_module_destroy(*module_);
}

media_ref<media_channel_class> test_graph::add_class(media_channel_class_desc desc) {
    if (!desc.channel_on_event) desc.channel_on_event = consent;
    return required(media_channel_class_create(*own_factory_, std::move(desc), nullptr), "such class");
}

media_ref<media_channel> test_graph::create(std::string_view channel_class, std::string_view params) {
    const media_params set = media_params_create(params);
    // An unknown class throws here, whereas a refused channel is returned as null for the test to
    // check.
    const auto found = required(media_search_channel_class(*module_, nullptr, channel_class), channel_class);
    return media_channel_create(*found, &set, nullptr);
}

std::vector<recorded_event> test_graph::events() const {
    return log_->select([](const recorded_event&) { return true; });
}

std::vector<recorded_event> test_graph::events(std::string_view channel_class, std::string_view name) const {
    // Streams are created and destroyed under their channel's class too, so these two names need
    // the filter. Other events may rightly have a stream as target, such as the controls of
    // `ctrl_upstream`.
    const bool any_target = name != "create" && name != "destroy";
    return log_->select([&](const recorded_event& event) {
        return event.channel_class == channel_class && event.name == name &&
               (any_target || event.target == media_kind::channel);
    });
}

bool test_graph::wait_for_event(std::string_view channel_class, std::string_view name, size_t count) const {
    return wait_until([&] { return events(channel_class, name).size() >= count; });
}

int send_ctrl(media_channel& channel, std::string_view name, std::string_view params) {
    media_params set = media_params_create(params);
    // An empty text still passes a parameter set here, whereas `ctrl_upstream` passes null.
    return media_channel_ctrl(channel, name, &channel, nullptr, &set, nullptr);
}

test_source::test_source(test_graph& graph, std::string_view params, const media_type_desc& type) {
    const auto channel =
        create_sole_channel(graph, {"test_source", "", "pack:" + std::string(type.major) + "/*"}, params);
    ostream_ = required(media_ostream_create(*channel, type, nullptr, nullptr), "output stream");
}

test_source::~test_source() {
    destroy_with_class(channel());
}

int test_source::write(byte_span data, uint32_t time_stamp, bool key) const {
    const auto sample = required(media_sample_create(ostream_->type(), data), "sample");
    // Stamp and key are set before the write, since a worker may read the sample as soon as it is
    // queued.
    sample->time_stamp = time_stamp;
    sample->set_key(key);
    return media_sample_write(*ostream_, *sample, nullptr);
}

test_sink::test_sink(test_graph& graph, std::string_view params, std::string_view types)
    : recording_(std::make_shared<recording>()) {
    // The callback owns a share of the list, so the list lasts as long as the callback does, even
    // if the sink goes first. The stored reference keeps a sample after the callback has returned.
    const auto keep = [kept = recording_](media_channel&, media_istream&, const media_sample& sample,
                                          const ctx_event&) {
        kept->add(sample_ref(&sample));
        return 0;
    };
    channel_ = create_sole_channel(graph, {"test_sink", "pack:" + std::string(types), "", consent, keep}, params);
}

test_sink::~test_sink() {
    destroy_with_class(*channel_);
}

std::vector<sample_ref> test_sink::samples(std::string_view type) const {
    return recording_->select([&](const sample_ref& sample) { return sample->type().text().starts_with(type); });
}

bool test_sink::wait_for_samples(size_t count, std::string_view type) const {
    return wait_until([&] { return samples(type).size() >= count; });
}

int test_sink::ctrl_upstream(std::string_view name, std::string_view params, std::string_view type) const {
    media_params set = media_params_create(params);
    for (const auto& istream : channel_->istreams()) {
        const auto ostream = istream->ostream();
        // An input without a link has no producer and is passed over. An empty `type` fits the
        // first linked input.
        if (!ostream || !ostream->type()->text().starts_with(type)) continue;
        return media_channel_ctrl(ostream->channel(), name, ostream.get(), istream.get(),
                                  params.empty() ? nullptr : &set, nullptr);
    }
    throw std::runtime_error("the sink has no such input");
}

}  // namespace jme::test

// Inside jmedia: the graph's side of each public object. All of it is under the graph lock.
//
// A child holds its parent. A parent lists its children without holding them, and a child leaves that list when it is
// freed, so lists may contain dead objects. Whatever runs a callback leaves the lock: it walks a `live_refs` copy of a
// list, and tests each item again when its turn comes.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <vector>

#include "jmedia/graph_lock.h"
#include "jmedia/module.h"
#include "jmedia/sample_queue.h"
#include "platforms/api/library.h"

namespace jme {

struct channel_node;
struct class_node;
struct factory_node;
struct ostream_node;

/// Of a module or a class. `counts` rises when a channel is created; the rest is booked when one goes.
struct media_channel_stat {
    using levels = std::array<int32_t, 32>;

    uint64_t total_bytes = 0;
    int32_t counts = 0;
    int32_t idle_counts = 0;
    int32_t low_fps_counts = 0;
    int32_t stream_links = 0;
    levels stream_links_levels{};
    levels bytes_log2_levels{};
    levels tick_log2_levels{};

    void book(const channel_node& channel, uint32_t lifetime_ms);
};

/// The channels of one "name". It lasts until the last of them is freed.
struct name_node {
    std::string name;
    std::vector<channel_node*> channels;  ///< newest first
    std::vector<ostream_node*> ostreams;  ///< newest first
    media_census_entry census{media_kind::name};
};

struct module_node final : media_module {
    explicit module_node(media_module_desc description) : media_module(std::move(description)) {}

    void destroy();

    std::vector<factory_node*> factories;
    std::map<std::string, name_node, std::less<>> names;
    std::vector<media_ref<channel_node>> idle;  ///< being created and not yet linked, oldest first
    media_channel_stat stat;
    media_sample_queue queue{*this};
    int workers = 0;  ///< of all its queues
    std::condition_variable_any worker_ended;
};

struct factory_node final : media_factory {
    factory_node(media_module& module, std::string_view factory_file, media_factory_function& function,
                 std::unique_ptr<os::library> loaded);
    ~factory_node() override;

    int command(std::string_view command_name, media_params* params);
    void destroy();

    const std::unique_ptr<os::library> library;
    media_factory_function& entry;
    std::vector<class_node*> classes;
    media_sample_queue queue{*this};
};

struct class_node final : media_channel_class {
    class_node(media_factory& factory, media_channel_class_desc description, std::optional<media_capability> in,
               std::optional<media_capability> out);
    ~class_node() override;

    bool accepts(const media_type& type) const { return in_capability && in_capability->accepts(type); }
    bool produces(const media_type& type) const { return out_capability && out_capability->accepts(type); }
    void destroy();

    std::vector<channel_node*> channels;
    media_channel_stat stat;
};

enum class listener { module, channel_class };

struct channel_node final : media_channel {
    channel_node(media_channel_class& channel_class, const media_params* parameters);
    ~channel_node() override;

    /// Runs one listener's callback. Liveness is tested once the event lock is held, because "destroy" may have run
    /// while this thread waited for it: gives -1 without calling when the channel is dead.
    int send(listener to, ctx_event event);

    /// For the events that reach a dead channel too.
    int send_regardless(listener to, ctx_event event);

    /// Sends "destroy" about the channel, or one of its streams, to both listeners.
    void announce_destroy(media_object& target, media_params* parameters);

    const media_channel_on_event& callback_of(listener which) const;
    bool is_idle() const;
    void leave_idle_list();
    void destroy();

    media_event_lock event_lock;
    name_node* group = nullptr;
    bool created = false;  ///< its class has returned from "create"
    std::vector<istream_node*> inputs;
    std::vector<ostream_node*> outputs;
    media_channel_side in, out;
    const media_kind queue_owner;  ///< from "thread"; `null` for delivery on the writer's thread
    const flow_mode flow;
    media_sample_queue queue{*this};
};

/// What the two ends have in common.
template <class Stream>
struct stream_node : Stream {
    stream_node(media_channel& channel, media_type_ref type) : Stream(Stream::object_kind, channel, std::move(type)) {}

    channel_node& owner() const { return static_cast<channel_node&>(this->channel()); }
    const media_type& current_type() const { return *this->type_; }
    bool usable() const { return this->alive() && this->channel().alive(); }

    void count(media_channel_side& side, const media_sample& sample) {
        for (media_traffic* traffic : {&this->traffic_, static_cast<media_traffic*>(&side)}) {
            ++traffic->samples;
            traffic->sample_bytes += sample.size();
        }
    }
};

struct ostream_node final : stream_node<media_ostream> {
    using link_list = std::vector<media_ref<istream_node>>;

    ostream_node(media_channel& channel, media_type_ref type);
    ~ostream_node() override;

    void set_format(byte_span block) { type_ = type_->with_format(block); }
    void destroy();

    /// In link order. Replaced and never changed, so that a write can walk it across callbacks without copying it.
    std::shared_ptr<const link_list> links = std::make_shared<link_list>();
};

struct istream_node final : stream_node<media_istream> {
    istream_node(media_channel& channel, media_type_ref type);
    ~istream_node() override;

    /// Takes a written sample: delivers it at once, or queues it.
    int accept(ostream_node* from, const media_sample& sample, uint32_t write_tick);

    /// Runs the class's write callback.
    int deliver(ostream_node* from, const media_sample& sample);

    /// How much later than its time stamp promised a sample is at `tick`, measured from the stream's first sample.
    int32_t lateness(uint32_t time_stamp, uint32_t tick) const;

    void destroy();

    media_ref<ostream_node> linked;
    bool active = false;  ///< it has had its first sample
    media_istream_status times;
    media_sample_queue own_queue{*this};
    media_sample_queue* queue = nullptr;
};

// Every public object is one of the above.
inline module_node& node_of(media_module& module) {
    return static_cast<module_node&>(module);
}
inline factory_node& node_of(media_factory& factory) {
    return static_cast<factory_node&>(factory);
}
inline class_node& node_of(media_channel_class& channel_class) {
    return static_cast<class_node&>(channel_class);
}
inline channel_node& node_of(media_channel& channel) {
    return static_cast<channel_node&>(channel);
}
inline const channel_node& node_of(const media_channel& channel) {
    return static_cast<const channel_node&>(channel);
}
inline ostream_node& node_of(media_ostream& ostream) {
    return static_cast<ostream_node&>(ostream);
}
inline istream_node& node_of(media_istream& istream) {
    return static_cast<istream_node&>(istream);
}

/// Holds on those of a list that are alive.
template <class Object, class List>
std::vector<media_ref<Object>> live_refs(const List& list) {
    std::vector<media_ref<Object>> refs;
    for (const auto& item : list) {
        if (item->alive()) refs.emplace_back(&*item);
    }
    return refs;
}

template <class Node>
void destroy_all(const std::vector<Node*>& list) {
    for (const auto& node : live_refs<Node>(list)) {
        if (node->alive()) node->destroy();
    }
}

void log_destroyed_twice(const media_object& object, const std::string& description);

/// The body of the public calls that destroy something. Takes the graph lock itself.
template <class Node>
int destroy_on_request(Node& node, const ctx_event* event) {
    const graph_call call(event);
    if (!node.alive()) {
        log_destroyed_twice(node, node.describe());
        return -1;
    }
    media_ref(&node)->destroy();
    return 0;
}

/// Empties the object's slot, outside the graph lock because a plug-in's destructor runs.
inline void close_state(media_object& object) {
    const graph_gap gap;
    object.state.close();
}

/// Sets `data` and `ctl_data` from "<kind>.data" and "<kind>.ctl.data".
void preset_words(media_object& object, const media_params* params);

/// Removes the stream's link and sends the four "unlinked" events.
void unlink(istream_node& istream);

/// Links a new channel to the newest video and audio of its group.
void try_create_istreams(channel_node& channel);

/// Offers a new stream to every other channel of its group.
void try_link_waiting_channels(ostream_node& ostream);

}  // namespace jme

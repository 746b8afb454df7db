#include "jmedia/channel.h"

#include <algorithm>
#include <bit>

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

/// A creation that takes longer than this counts as hung.
constexpr int32_t idle_timeout_ms = 10000;

constexpr uint64_t low_samples_per_second = 5;
constexpr uint64_t top_level = media_channel_stat::levels().size() - 1;

media_kind read_queue_owner(const media_params& params) {
    const auto thread = media_params_get(params, "thread");
    for (const media_kind kind : {media_kind::module, media_kind::factory, media_kind::channel, media_kind::istream}) {
        if (thread == media_kind_name(kind)) return kind;
    }
    return media_kind::null;
}

flow_mode read_flow_mode(const media_params& params) {
    const auto mode = media_params_get(params, "flow_ctrl");
    if (mode == "jitter") return flow_mode::jitter;
    if (mode == "delay") return flow_mode::delay;
    if (mode == "speed") return flow_mode::speed;
    return flow_mode::none;
}

size_t log2_level(uint64_t value) {
    return static_cast<size_t>(std::min<uint64_t>(std::bit_width(value | 1) - 1, top_level));
}

std::array<media_channel_stat*, 2> stats_of(const channel_node& channel) {
    return {&node_of(channel.channel_class()).stat, &node_of(channel.module()).stat};
}

void sweep_idle_channels(module_node& module) {
    const uint32_t now = tick_ms32();
    int swept = 0;
    // The difference is signed: the list may gain channels younger than `now` while one is being destroyed.
    while (!module.idle.empty() && tick_diff(now, module.idle.front()->creation_tick) > idle_timeout_ms) {
        const media_ref hung = module.idle.front();
        JME_WARN("media_channel_create() meet idle %s destroy it.", hung->describe().c_str());
        hung->destroy();
        ++swept;
    }
    if (swept > 0) JME_WARN("media_channel_create() timeout idle channels[%d].", swept);
}

void join_name_group(channel_node& channel) {
    const auto name = media_params_get(channel.params, "name");
    if (!name) return;
    name_node& group = node_of(channel.module()).names[*name];
    group.name = *name;
    group.channels.insert(group.channels.begin(), &channel);
    channel.group = &group;
}

/// Null, or the step that failed.
/// The module says itself why it refuses a channel, which a stranger can ask for again and again.
constexpr const char* refused_by_module = "mod->channel_on_event(event[create])";
/// Whoever closed a channel while it was being made has said why.
constexpr const char* closed_while_made = "closed while it was made";

const char* start(channel_node& channel) {
    const auto consents = [&](listener who) {
        return channel.send(who, {.name = "create", .target = &channel, .params = &channel.params}) == 0;
    };
    if (!consents(listener::module)) return refused_by_module;
    if (!channel.alive()) return closed_while_made;
    // Only now, because the module may have given the channel its name.
    join_name_group(channel);
    const bool consented = consents(listener::channel_class);
    if (!channel.alive()) return closed_while_made;
    if (!consented) return "channel->channel_on_event(event[create])";

    channel.created = true;
    channel.leave_idle_list();
    if (channel.group && channel.channel_class().desc.channel_on_write) try_create_istreams(channel);
    return channel.alive() ? nullptr : "media__channel_try_create_istreams()";
}

}  // namespace

void preset_words(media_object& object, const media_params* params) {
    const auto word = [&](const char* suffix) {
        const auto text = media_params_get(params, std::string(object.kind_name()) + suffix);
        return static_cast<intptr_t>(text ? str_to_int64(*text).value_or(0) : 0);
    };
    object.data = word(".data");
    object.ctl_data = word(".ctl.data");
}

void media_channel_stat::book(const channel_node& channel, uint32_t lifetime_ms) {
    const uint64_t bytes = channel.in.sample_bytes + channel.out.sample_bytes;
    const uint64_t samples = channel.in.samples + channel.out.samples;
    const int32_t links = channel.in.links_made + channel.out.links_made;

    total_bytes += bytes;
    stream_links += links;
    if (links != 0 && samples * 1000 / (uint64_t{lifetime_ms} + 1) <= low_samples_per_second) ++low_fps_counts;
    ++stream_links_levels[std::min<size_t>(links, top_level)];
    ++bytes_log2_levels[log2_level(bytes)];
    ++tick_log2_levels[log2_level(lifetime_ms)];
}

media_channel::media_channel(media_channel_class& channel_class, const media_params* parameters)
    : media_object(object_kind),
      params(media_params_dup(parameters)),
      src(media_params_get(params, "src").value_or("")),
      creation_tick(tick_ms32()),
      class_(&channel_class) {
    preset_words(*this, &params);
}

media_channel::~media_channel() = default;

media_module& media_channel::module() const {
    return factory().module();
}

std::string media_channel::name() const {
    const graph_lock lock;
    const name_node* group = node_of(*this).group;
    return group ? group->name : std::string();
}

std::vector<media_ref<media_istream>> media_channel::istreams() const {
    const graph_lock lock;
    return live_refs<media_istream>(node_of(*this).inputs);
}

std::vector<media_ref<media_ostream>> media_channel::ostreams() const {
    const graph_lock lock;
    return live_refs<media_ostream>(node_of(*this).outputs);
}

media_channel_side media_channel::input() const {
    const graph_lock lock;
    return node_of(*this).in;
}

media_channel_side media_channel::output() const {
    const graph_lock lock;
    return node_of(*this).out;
}

std::string media_channel::describe() const {
    return format("channel[{[%s]%s[%s]}]", magic(), class_->name().c_str(), name().c_str());
}

channel_node::channel_node(media_channel_class& channel_class, const media_params* parameters)
    : media_channel(channel_class, parameters), queue_owner(read_queue_owner(params)), flow(read_flow_mode(params)) {
    node_of(channel_class).channels.push_back(this);
    for (media_channel_stat* stat : stats_of(*this)) ++stat->counts;
}

channel_node::~channel_node() {
    if (group) {
        std::erase(group->channels, this);
        auto& names = node_of(module()).names;
        if (group->channels.empty()) names.erase(names.find(group->name));
    }
    const uint32_t lifetime = tick_ms32() - creation_tick;
    for (media_channel_stat* stat : stats_of(*this)) stat->book(*this, lifetime);
    std::erase(node_of(channel_class()).channels, this);
}

const media_channel_on_event& channel_node::callback_of(listener which) const {
    return which == listener::module ? module().desc.channel_on_event : channel_class().desc.channel_on_event;
}

int channel_node::send(listener to, ctx_event event) {
    const media_channel_on_event& callback = callback_of(to);
    if (!callback) return 0;
    event.lock = &event_lock;
    return run_callback(event, [&](const ctx_event& running) { return alive() ? callback(*this, running) : -1; });
}

int channel_node::send_regardless(listener to, ctx_event event) {
    const media_channel_on_event& callback = callback_of(to);
    if (!callback) return 0;
    event.lock = &event_lock;
    return run_callback(event, [&](const ctx_event& running) { return callback(*this, running); });
}

void channel_node::announce_destroy(media_object& target, media_params* parameters) {
    for (const listener to : {listener::module, listener::channel_class}) {
        if (send_regardless(to, {.name = "destroy", .target = &target, .params = parameters}) == 0) continue;
        JME_WARN("channel_on_event(%s, event[destroy], target[%s]) failed when %s->channel_on_event() call-back.",
                 describe().c_str(), target.kind_name(), to == listener::module ? "module" : "channel");
    }
}

bool channel_node::is_idle() const {
    const auto& idle = node_of(module()).idle;
    return std::ranges::find(idle, this, &media_ref<channel_node>::get) != idle.end();
}

void channel_node::leave_idle_list() {
    std::erase(node_of(module()).idle, media_ref(this));
}

void channel_node::destroy() {
    alive_ = false;
    if (is_idle()) {
        for (media_channel_stat* stat : stats_of(*this)) ++stat->idle_counts;
        leave_idle_list();
    }
    queue.stop();
    destroy_all(inputs);
    destroy_all(outputs);
    announce_destroy(*this, &params);
    close_state(*this);
}

media_ref<media_channel> media_channel_create(media_channel_class& channel_class, const media_params* params,
                                              const ctx_event* event) {
    const graph_call call(event);
    const media_ref held_class(&channel_class);
    module_node& module = node_of(channel_class.factory().module());
    if (channel_class.alive()) sweep_idle_channels(module);
    if (!channel_class.alive()) {
        JME_ERR("media_channel_create(%s) invalid param.", channel_class.describe().c_str());
        return nullptr;
    }

    media_ref channel(new channel_node(channel_class, params));
    module.idle.push_back(channel);
    const char* failed_step = start(*channel);
    if (!failed_step) return channel;

    if (failed_step != refused_by_module && failed_step != closed_while_made) {
        JME_ERR("media_channel_create(%s, params[{name[%s], src[%s]}]) failed when %s.",
                channel_class.describe().c_str(), media_params_get(channel->params, "name").value_or("").c_str(),
                url_mask_password(channel->src).c_str(), failed_step);
    }
    channel->leave_idle_list();
    if (channel->alive()) channel->destroy();
    return nullptr;
}

int media_channel_destroy(media_channel& channel, const ctx_event* event) {
    return destroy_on_request(node_of(channel), event);
}

int media_channel_call(media_channel& channel, media_routine routine, const ctx_event* event) {
    const graph_call call(event);
    const media_ref node(&node_of(channel));
    // A plug-in's thread learns this way that its channel has ended, which is no fault: nothing is logged. A dead
    // channel's lock is not waited for: its "destroy" may be holding it, and waiting for this very thread.
    if (!channel.alive()) return -1;
    return run_callback({.name = "call", .target = &channel, .lock = &node->event_lock},
                        [&](const ctx_event& running) { return channel.alive() ? routine(running) : -1; });
}

int media_channel_ctrl(media_channel& channel, std::string_view name, media_object* target, media_object* source,
                       media_params* params, const ctx_event* event) {
    const media_ref node(&node_of(channel));
    const media_ref held_target(target);
    const media_ref held_source(source);
    const graph_call call(event);
    const auto log = [&](const char* reason) {
        constexpr size_t longest_logged_name = 32;
        JME_ERR("media_channel_ctrl(%s, sub[%.*s]) %s.", channel.describe().c_str(),
                JME_SV(name.substr(0, longest_logged_name)), reason);
    };
    if (!channel.alive() || (target && target->as<media_channel>() && target != &channel)) {
        log("invalid param");
        return -1;
    }

    const ctx_event control{.name = "ctrl", .sub = name, .target = target, .source = source, .params = params};
    node->send(listener::module, control);
    const int result = node->send_regardless(listener::channel_class, control);
    if (!channel.alive()) log("failed when media___object_check()");
    return result;
}

int media_istream_ctrl_source(media_istream& istream, std::string_view name, media_params* params,
                              const ctx_event* event) {
    const auto source = istream.ostream();
    if (!source || !source->channel().alive()) return 0;
    return media_channel_ctrl(source->channel(), name, source.get(), &istream, params, event);
}

bool media_ctrl_is_for_sender(std::string_view name) {
    constexpr std::string_view names[] = {"idr", "mbw", "play", "seek", "pause"};
    return std::ranges::count(names, name) != 0;
}

}  // namespace jme

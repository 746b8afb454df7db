#include "jmedia/stream.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

/// A new stream of the channel, or null when that is dead or `capability` does not hold the type.
template <class Node>
media_ref<Node> make_stream(media_channel& channel, const std::optional<media_capability>& capability,
                            const media_type_desc& desc, const media_params* params) {
    const auto fail = [&](const char* reason) {
        JME_ERR("media_%s_create(%s, type[%.*s/%.*s]) %s.", media_kind_name(Node::object_kind),
                channel.describe().c_str(), JME_SV(desc.major), JME_SV(desc.sub), reason);
        return nullptr;
    };
    media_type_ref type = media_type_create(desc);
    // A channel that is closing takes no new streams, and that is no fault.
    if (!channel.alive()) return nullptr;
    if (!type) return fail("invalid param");
    if (!capability || !capability->accepts(*type)) return fail("failed when media___type_check()");

    media_ref stream(new Node(channel, std::move(type)));
    preset_words(*stream, params);
    return stream;
}

/// Null, or the step that went wrong.
const char* introduce(ostream_node& ostream, media_params* params) {
    channel_node& channel = ostream.owner();
    const auto consents = [&](listener who) {
        return channel.send(who, {.name = "create", .target = &ostream, .params = params}) == 0 && ostream.usable();
    };
    if (!consents(listener::module)) return "mod->ostream_on_event(ostream, event[create])";
    if (channel.group) channel.group->ostreams.insert(channel.group->ostreams.begin(), &ostream);
    if (!consents(listener::channel_class)) return "channel->ostream_on_event(ostream, event[create])";
    if (channel.group) try_link_waiting_channels(ostream);
    return ostream.usable() ? nullptr : "media__try_link_waiting_channels()";
}

}  // namespace

media_stream::media_stream(media_kind kind, media_channel& channel, media_type_ref type)
    : media_object(kind), channel_(&channel), type_(std::move(type)) {}

media_stream::~media_stream() = default;

media_type_ref media_stream::type() const {
    const graph_lock lock;
    return type_;
}

media_traffic media_stream::traffic() const {
    const graph_lock lock;
    return traffic_;
}

std::string media_stream::describe() const {
    return format("%s[{[%s]%s[%s].%s}]", kind_name(), magic(), channel_->channel_class().name().c_str(),
                  channel_->name().c_str(), type()->text().c_str());
}

std::vector<media_ref<media_istream>> media_ostream::istreams() const {
    const graph_lock lock;
    return live_refs<media_istream>(*static_cast<const ostream_node*>(this)->links);
}

media_ref<media_ostream> media_istream::ostream() const {
    const graph_lock lock;
    return static_cast<const istream_node*>(this)->linked;
}

media_istream_status media_istream::status() const {
    const graph_lock lock;
    const auto& node = static_cast<const istream_node&>(*this);
    media_istream_status status = node.times;
    if (node.queue) node.queue->read_status(status);
    return status;
}

ostream_node::ostream_node(media_channel& channel, media_type_ref type) : stream_node(channel, std::move(type)) {
    owner().outputs.push_back(this);
}

ostream_node::~ostream_node() {
    if (owner().group) std::erase(owner().group->ostreams, this);
    std::erase(owner().outputs, this);
}

void ostream_node::destroy() {
    alive_ = false;
    owner().announce_destroy(*this, nullptr);
    while (!links->empty()) unlink(*links->front());
    close_state(*this);
}

istream_node::istream_node(media_channel& channel, media_type_ref type) : stream_node(channel, std::move(type)) {
    owner().inputs.push_back(this);
}

istream_node::~istream_node() {
    std::erase(owner().inputs, this);
}

void istream_node::destroy() {
    alive_ = false;
    own_queue.stop();
    if (queue) queue->drop_samples_of(*this);
    owner().announce_destroy(*this, nullptr);
    if (linked) unlink(*this);
    close_state(*this);
}

media_ref<media_ostream> media_ostream_create(media_channel& channel, const media_type_desc& type, media_params* params,
                                              const ctx_event* event) {
    const graph_call call(event);
    auto ostream = make_stream<ostream_node>(channel, channel.channel_class().out_capability, type, params);
    if (!ostream) return nullptr;
    if (const char* step = introduce(*ostream, params); step && channel.alive()) {
        JME_WARN("media_ostream_create(%s) meet error when %s.", ostream->describe().c_str(), step);
    }
    if (!ostream->usable()) return nullptr;
    return ostream;
}

int media_ostream_set_format(media_ostream& ostream, byte_span block) {
    const graph_lock lock;
    const media_type& type = node_of(ostream).current_type();
    if (block.size() > type.format_capacity) {
        JME_ERR("media_ostream_set_format(%s, format_len[%zu]) invalid param.", ostream.describe().c_str(),
                block.size());
        return -1;
    }
    if (!std::ranges::equal(block, type.format)) node_of(ostream).set_format(block);
    return 0;
}

media_ref<media_istream> media_istream_create(media_channel& channel, const media_type_desc& type,
                                              const media_params* params, const ctx_event* event) {
    const graph_call call(event);
    return make_stream<istream_node>(channel, channel.channel_class().in_capability, type, params);
}

int media_ostream_destroy(media_ostream& ostream, const ctx_event* event) {
    return destroy_on_request(node_of(ostream), event);
}

int media_istream_destroy(media_istream& istream, const ctx_event* event) {
    return destroy_on_request(node_of(istream), event);
}

}  // namespace jme

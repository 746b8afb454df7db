// Making and removing links, on request and automatically within a name group.
#include <algorithm>
#include <unordered_set>

#include "jcore/log/printf_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

enum link_result {
    link_made = 0,
    link_refused_by_output = -1,
    link_refused_by_input = -2,
    link_type_mismatch = -3,
};

/// Every link event goes to these four, in this order.
struct link_party {
    listener who;
    bool output_side;
    int linked_failure;
    const char* linked_callback;
};
constexpr link_party parties[] = {
    {listener::module, true, -3, "mod.channel_on_event(link.check/ostream)"},
    {listener::module, false, -4, "mod.channel_on_event(link.check/istream)"},
    {listener::channel_class, true, -5, "ostream_on_event(link)"},
    {listener::channel_class, false, -6, "istream_on_event(link)"},
};

/// Whether samples that `from` writes can reach `to`.
bool feeds(const channel_node& from, const channel_node& to) {
    std::vector<const channel_node*> pending{&from};
    std::unordered_set<const channel_node*> seen{&from};
    while (!pending.empty()) {
        const channel_node* channel = pending.back();
        pending.pop_back();
        if (channel == &to) return true;
        for (const ostream_node* ostream : channel->outputs) {
            for (const auto& istream : *ostream->links) {
                if (seen.insert(&istream->owner()).second) pending.push_back(&istream->owner());
            }
        }
    }
    return false;
}

/// Two streams, held while they are linked or unlinked.
class stream_pair {
public:
    stream_pair(ostream_node& ostream, istream_node& istream) : ostream_(&ostream), istream_(&istream) {}

    bool usable() const { return ostream_->usable() && istream_->usable(); }
    std::string describe() const { return ostream_->describe() + ", " + istream_->describe(); }

    /// A `link_result` up to `link_refused_by_input`, or a party's `linked_failure`.
    int link() {
        media_params params;
        for (const link_party& party : parties) {
            if (!consents(party, "check", params)) {
                return party.output_side ? link_refused_by_output : link_refused_by_input;
            }
        }
        // The checks left the lock, and another thread may have linked meanwhile.
        if (istream_->linked) return link_refused_by_input;
        if (closes_loop()) return link_refused_by_input;

        connect();
        for (const link_party& party : parties) {
            if (consents(party, "linked", params)) continue;
            JME_ERR("media__stream_link(%s) failed when %s callback.", describe().c_str(), party.linked_callback);
            return party.linked_failure;
        }
        return link_made;
    }

    /// A sample would come round again and again, each time deeper in the writer's stack.
    bool closes_loop() const { return feeds(istream_->owner(), ostream_->owner()); }

    void unlink() {
        disconnect();
        for (const link_party& party : parties) {
            const int result = channel_of(party).send_regardless(party.who, event_for(party, "unlinked", nullptr));
            if (result != 0 && party.who == listener::module) {
                JME_ERR("media__stream_unlink(%s) failed when mod->%s_on_event(link) callback.", describe().c_str(),
                        party.output_side ? "ostream" : "istream");
            }
        }
    }

private:
    channel_node& channel_of(const link_party& party) const {
        return party.output_side ? ostream_->owner() : istream_->owner();
    }

    ctx_event event_for(const link_party& party, std::string_view sub, media_params* params) const {
        ctx_event event{
            .name = "link", .sub = sub, .target = ostream_.get(), .source = istream_.get(), .params = params};
        if (!party.output_side) std::swap(event.target, event.source);
        return event;
    }

    bool consents(const link_party& party, std::string_view sub, media_params& params) {
        return channel_of(party).send(party.who, event_for(party, sub, &params)) == 0 && usable();
    }

    void connect() {
        auto links = std::make_shared<ostream_node::link_list>(*ostream_->links);
        links->push_back(istream_);
        ostream_->links = std::move(links);
        istream_->linked = ostream_;
        for (media_channel_side* side : {&ostream_->owner().out, &istream_->owner().in}) {
            ++side->links;
            ++side->links_made;
        }
        ostream_->owner().leave_idle_list();
        istream_->owner().leave_idle_list();
    }

    void disconnect() {
        auto links = std::make_shared<ostream_node::link_list>(*ostream_->links);
        std::erase(*links, istream_);
        ostream_->links = std::move(links);
        istream_->linked = nullptr;
        --ostream_->owner().out.links;
        --istream_->owner().in.links;
    }

    const media_ref<ostream_node> ostream_;
    const media_ref<istream_node> istream_;
};

/// The first live input stream of the channel that passes the test, or null.
template <class Test>
istream_node* find_input(const channel_node& channel, Test test) {
    const auto found = std::ranges::find_if(channel.inputs, [&](istream_node* in) { return in->alive() && test(*in); });
    return found != channel.inputs.end() ? *found : nullptr;
}

/// Links to `spare`, or without one to a new input stream of the channel, which goes again when the link fails.
void link_automatically(ostream_node& ostream, channel_node& channel, istream_node* spare) {
    if (feeds(channel, ostream.owner())) return;
    const media_ref istream(spare ? spare
                                  : new istream_node(channel, media_type_create(ostream.current_type().desc())));
    const int result = stream_pair(ostream, *istream).link();

    const bool taken_by_another = result >= link_refused_by_input && istream->linked;
    if (result != link_made && !spare && !taken_by_another && istream->alive()) istream->destroy();
}

/// A converter often makes its output while it is created, before it has an input. Given to a channel that could supply
/// that input, the output would turn the pair the wrong way round, and the link that is wanted would close a loop.
bool may_come_to_feed(const channel_node& older, const channel_node& newcomer) {
    const auto& supply = older.channel_class().out_capability;
    if (newcomer.created || !supply || !supply->is_pack()) return false;
    return std::ranges::any_of(supply->types,
                               [&](const auto& type) { return node_of(newcomer.channel_class()).accepts(*type); });
}

}  // namespace

void unlink(istream_node& istream) {
    stream_pair(*istream.linked, istream).unlink();
}

void try_create_istreams(channel_node& channel) {
    for (const auto& ostream : live_refs<ostream_node>(channel.group->ostreams)) {
        if (!channel.alive()) return;
        const media_type& type = ostream->current_type();
        if (!ostream->usable() || type.content == media_content::other) continue;
        if (!node_of(channel.channel_class()).accepts(type)) continue;
        if (find_input(channel, [&](auto& in) { return in.linked && in.current_type().content == type.content; })) {
            continue;
        }

        link_automatically(*ostream, channel,
                           find_input(channel, [&](auto& in) { return in.current_type().same_as(type); }));
    }
}

void try_link_waiting_channels(ostream_node& ostream) {
    for (const auto& channel : live_refs<channel_node>(ostream.owner().group->channels)) {
        if (!ostream.usable()) return;
        // One that is still being created is not ready for samples, and will look for its inputs itself.
        if (!channel->alive() || !channel->created || may_come_to_feed(*channel, ostream.owner())) continue;

        const media_type& type = ostream.current_type();
        istream_node* const existing = find_input(*channel, [&](auto& in) { return in.current_type().same_as(type); });
        if (existing ? !existing->linked : node_of(channel->channel_class()).accepts(type)) {
            link_automatically(ostream, *channel, existing);
        }
    }
}

int media_stream_link(media_ostream& ostream, media_istream& istream, const ctx_event* event) {
    const graph_call call(event);
    stream_pair pair(node_of(ostream), node_of(istream));
    const auto fail = [&](link_result result, const std::string& reason) {
        JME_ERR("media_stream_link(%s) %s.", pair.describe().c_str(), reason.c_str());
        return result;
    };
    if (!pair.usable() || &ostream.channel() == &istream.channel() ||
        &ostream.channel().module() != &istream.channel().module()) {
        return fail(link_refused_by_output, "invalid param");
    }
    if (const auto other = istream.ostream()) {
        return fail(link_refused_by_input, "already linked to " + other->describe());
    }
    if (!istream.type()->matches(*ostream.type())) return fail(link_type_mismatch, "failed with unmatched type");
    if (pair.closes_loop()) return fail(link_refused_by_input, "would close a loop");
    return pair.link();
}

int media_stream_unlink(media_ostream& ostream, media_istream& istream, const ctx_event* event) {
    const graph_call call(event);
    stream_pair pair(node_of(ostream), node_of(istream));
    if (!pair.usable() || istream.ostream().get() != &ostream) {
        JME_ERR("media_stream_unlink(%s) invalid param.", pair.describe().c_str());
        return -1;
    }
    pair.unlink();
    return 0;
}

}  // namespace jme

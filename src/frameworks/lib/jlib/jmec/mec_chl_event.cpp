// Where the graph's events enter the engine: those of members, and the channels that servers make for remote clients.
#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jmec/event_data.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.mec_chl");

namespace jme {
namespace {

constexpr int refused = -1;

member_ptr member_of(const media_channel& channel) {
    return media_token::find<channel_ref>(channel.ctl_data);
}

bool is_pack(const std::optional<media_capability>& side) {
    return side && side->is_pack();
}

/// A client that sends is a source of the engine channel; one that watches is a destination.
std::optional<stream_role> client_role(const media_channel_class& server) {
    if (is_network(server.in_capability) && is_pack(server.out_capability)) return stream_role::source;
    if (is_pack(server.in_capability) && is_network(server.out_capability)) return stream_role::destination;
    return std::nullopt;
}

bool shares_holder(const mec& engine, std::string_view directory) {
    const mec* holder = path_holder(directory);
    return holder && engines_share_names(*holder, engine);
}

/// The channel of the youngest engine that admits the client and has the channel it asks for, of the origin that holds
/// the path. A page that admits every path takes no channel of another page's: it serves only what it has.
std::shared_ptr<plch> serving_channel(std::string_view directory, const std::string& name, stream_role role) {
    std::shared_ptr<plch> serving;
    for (const std::shared_ptr<mec>& engine : mec_module::instance().engines()) {
        if (!engine->alive() || !is_served(engine->settings.vhosts, directory, role)) continue;
        std::shared_ptr<plch> chl = engine->chl_find_by_name(name);
        if (!chl) continue;
        // A name that came with the client must not open a channel that its own URL could not.
        const std::string chl_directory = chl->name.substr(0, chl->name.rfind('/') + 1);
        if (is_served(engine->settings.vhosts, chl_directory, role) && shares_holder(*engine, directory) &&
            shares_holder(*engine, chl_directory)) {
            serving = std::move(chl);
        }
    }
    return serving;
}

/// The name that the server has given, or else the URL's path.
std::string wanted_name(const media_channel& channel, const url_parts& url) {
    if (std::optional<std::string> given = media_params_get(channel.params, "name")) return *given;
    if (url.path.empty() || url.file.empty()) return {};
    return std::string(url.path).append(url.file);
}

bool admit_client(engine_lock& lock, media_channel& channel, const ctx_event& event) {
    const std::optional<stream_role> role = client_role(channel.channel_class());
    // Without the query, which may hold slashes of its own.
    const std::optional<url_parts> url = url_parse(std::string_view(channel.src).substr(0, channel.src.find('?')));
    const std::shared_ptr<plch> chl =
        role && url ? serving_channel(url->path, wanted_name(channel, *url), *role) : nullptr;
    if (!chl) return false;
    media_params_set(channel.params, "name", chl->name);
    chl->attach(lock, channel, *role, event);
    return true;
}

/// Only the channel that this thread is making for it may claim a member's place.
bool claim(const member_ptr& member, media_channel& channel) {
    if (!member || member->creator != std::this_thread::get_id() || member->channel || !member->chl->alive()) {
        return false;
    }
    member->channel = media_ref(&channel);
    return true;
}

int on_channel_create(engine_lock& lock, media_channel& channel, const ctx_event& event) {
    if (channel.ctl_data != 0) {
        const member_ptr member = member_of(channel);
        if (claim(member, channel)) return 0;
        // A member made as its channel closes is no fault: the channel says why it closes.
        if (member && !member->chl->alive()) return refused;
    } else if (admit_client(lock, channel, event)) {
        return 0;
    }
    // Limited for each source asked for: a stranger who asks for one again and again hides no user's refusal.
    const std::string source = url_mask_password(channel.src);
    JME_ERR_FOR(source, "mec__chl_on_channel_event(%s, src[%s]) disable access.", channel.describe().c_str(),
                log_bytes(json_escape(source)).c_str());
    return refused;
}

void chl_on_channel_event(engine_lock& lock, const member_ptr& member, media_channel& channel, const ctx_event& event) {
    if (event.name == "destroy") {
        member->chl->member_ended(lock, member);
    } else if (event.name == "ctrl" && event.sub.starts_with("notify.") &&
               (!event.source || event.source == &channel)) {
        member->chl->notify_channel_event(lock, *member, channel, event);
    }
}

/// A source gives only the media that its "type" names.
bool is_wanted(const channel_ref& member, const media_stream& stream) {
    return member.role != stream_role::source || member.carries(stream.type()->major);
}

/// Names link the channels of one engine. A browser runs pages of many sites in one process, so a name reaches the
/// channels of another engine only when both pages come from one origin: else one site could take another's call.
bool may_link(const channel_ref& member, media_object* other_end) {
    const media_stream* stream = other_end ? other_end->as<media_ostream>() : nullptr;
    if (!stream && other_end) stream = other_end->as<media_istream>();
    const member_ptr other = stream ? member_of(stream->channel()) : nullptr;
    return !other || engines_share_names(*member.chl->engine, *other->chl->engine);
}

bool link_allowed(const channel_ref& member, const media_stream& stream, const ctx_event& event) {
    return is_wanted(member, stream) && may_link(member, event.source);
}

int chl_on_ostream_event(engine_lock& lock, const channel_ref& member, const media_ostream& ostream,
                         const ctx_event& event) {
    if (event.name == "link" && event.sub == "check") return link_allowed(member, ostream, event) ? 0 : refused;
    if (event.name == "create") {
        if (member.role == stream_role::source && is_wanted(member, ostream)) member.chl->join(lock, ostream);
    } else if (event.name == "ctrl" || (event.name == "link" && event.sub == "linked")) {
        member.chl->raise_event(lock, event.name, event.sub, stream_pair_data(ostream.channel(), event));
    }
    return 0;
}

int chl_on_istream_event(engine_lock& lock, const channel_ref& member, const media_istream& istream,
                         const ctx_event& event) {
    if (event.name != "link") return 0;
    if (event.sub == "check") return link_allowed(member, istream, event) ? 0 : refused;
    if (event.sub == "active" && member.role == stream_role::destination && member.is_local()) {
        member.chl->raise_event(lock, event.name, event.sub, stream_type_data(istream));
    }
    return 0;
}

}  // namespace

const mec* path_holder(std::string_view directory) {
    for (const std::shared_ptr<mec>& engine : mec_module::instance().engines()) {
        if (!engine->alive()) continue;
        const std::vector<served_path>& vhosts = engine->settings.vhosts;
        if (is_served(vhosts, directory, stream_role::source) ||
            is_served(vhosts, directory, stream_role::destination)) {
            return engine.get();
        }
    }
    return nullptr;
}

bool engines_share_names(const mec& one, const mec& other) {
    return &one == &other || (!one.settings.origin.empty() && one.settings.origin == other.settings.origin);
}

bool is_network(const std::optional<media_capability>& side) {
    return side && !side->is_pack() && !side->protocol.starts_with("file.") && !side->protocol.starts_with("io.");
}

std::shared_ptr<plch> chl_of(const media_channel& channel) {
    const member_ptr member = member_of(channel);
    return member ? member->chl : nullptr;
}

int chl_on_event(media_channel& channel, const ctx_event& event) {
    const media_event_gap gap(event);
    engine_lock lock;
    if (event.name == "create" && event.target == &channel) return on_channel_create(lock, channel, event);

    const member_ptr member = member_of(channel);
    if (!member || member->channel.get() != &channel || !member->chl->alive()) return 0;
    if (const auto* ostream = event.target_as<media_ostream>()) {
        return chl_on_ostream_event(lock, *member, *ostream, event);
    }
    if (const auto* istream = event.target_as<media_istream>()) {
        return chl_on_istream_event(lock, *member, *istream, event);
    }
    if (!event.target || event.target == &channel) chl_on_channel_event(lock, member, channel, event);
    return 0;
}

}  // namespace jme

// Joining: which converters a destination needs for a source's stream.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmec/mec_chl.h"

// Works out which converter channels must stand between a source's stream and a destination, and
// makes those that the engine channel lacks. Work comes from two sides: join() offers one new
// source stream to the present destinations, and attach() offers the present source streams to one
// new remote viewer. Both lead to dst_channel_try_prepare_output(), which gets a chain from
// converters_between() and has transform_channel_create() make it step by step. Nothing is linked
// here, since the graph does that by the members' common name. Making a member can close the
// engine channel, so alive() is asked again between steps.
JME_LOG_TAG("lib.jlib.jmec.mec_chl");

namespace jme {
namespace {

constexpr size_t max_converter_chain = 8;

/// Empty when the class takes the type as it is, and when nothing converts it.
std::vector<media_transform_step> converters_between(const media_type& type, const media_channel& destination) {
    const std::optional<media_capability>& inputs = destination.channel_class().in_capability;
    if (!inputs || inputs->accepts(type)) return {};
    // The order of the class's input types decides: the first type that can be reached wins, even
    // if a later one has a shorter chain.
    for (const media_type_ref& input : inputs->types) {
        auto chain = media_search_transform(destination.module(), type, *input, max_converter_chain);
        if (!chain.empty()) return chain;
    }
    return {};
}

/// Whether a source of this class can give the medium, of those that `stream` names.
bool can_give(const media_channel_class& source, const param_stream* stream, std::string_view major) {
    // A null stream, as for a remote client, names no media and so rules none out.
    if (stream && !stream->carries(major)) return false;
    const std::optional<media_capability>& outputs = source.out_capability;
    return outputs && std::ranges::any_of(outputs->types, [major](const auto& type) { return type->major == major; });
}

/// The most that a sender of the channel may ask of an encoder, where a stream says so; 0 where none does.
int32_t highest_max_kbps(const chl_params& params) {
    // With destinations at 800 and 1500 and a first source at 2000 the result is 2000; without
    // sources it is 1500.
    int32_t most = 0;
    for (const param_stream& stream : params.destinations) most = std::max(most, stream.bitrates.max);
    // Those of the first source serve remote viewers.
    if (!params.sources.empty()) most = std::max(most, params.sources.front().bitrates.max);
    return most;
}

}  // namespace

std::string plch::carried_media() const {
    std::string media;
    // The order is fixed, so the text is "video,audio" and never the reverse. If this channel
    // gives only audio and another of its name gives video, both are listed.
    for (const std::string_view major : {"video", "audio"}) {
        const auto gives = [&](const std::shared_ptr<mec>& other) {
            if (!other->alive() || !engines_share_names(*engine, *other)) return false;
            return std::ranges::any_of(other->chl_list(), [&](const std::shared_ptr<plch>& chl) {
                return chl.get() != this && chl->name == name && chl->may_give(major);
            });
        };
        // This channel is asked first, and the engines are searched only if it cannot give the
        // medium; that is why the search skips it.
        if (!may_give(major) && std::ranges::none_of(mec_module::instance().engines(), gives)) continue;
        if (!media.empty()) media += ',';
        media += major;
    }
    return media;
}

bool plch::may_give(std::string_view major) const {
    // A publisher may join whenever the path lets one in, and bring either.
    if (is_served(engine->settings.vhosts, name.substr(0, name.rfind('/') + 1), stream_role::source)) return true;
    // A local stream has no class to look up, so its own types decide. For a URL without a source
    // class the answer is no.
    const auto stream_gives = [&](const param_stream& stream) {
        if (stream.is_local()) return stream.carries(major);
        const media_ref<media_channel_class> source =
            mec_module::instance().get_trans_class(stream_role::source, stream.url);
        return source && can_give(*source, &stream, major);
    };
    // Members with a stream were judged through the parameters already; this adds the remote
    // clients that have joined as sources.
    const auto client_gives = [&](const member_ptr& member) {
        return !member->stream && can_give(*member->channel_class, nullptr, major);
    };
    return std::ranges::any_of(params.sources, stream_gives) ||
           std::ranges::any_of(members(stream_role::source), client_gives);
}

void plch::join(engine_lock& lock, const media_ostream& ostream) {
    const media_type_ref type = ostream.type();
    // members() returns a list of its own, so converters added to members_ on the way do not
    // disturb the loop. A listed member may lose its graph channel meanwhile, hence the null test.
    for (const member_ptr& member : members(stream_role::destination)) {
        const media_ref<media_channel> destination = member->channel;
        if (!destination || !member->carries(type->major)) continue;
        // It says why it fails.
        dst_channel_try_prepare_output(lock, *destination, ostream);
    }
}

void plch::attach(engine_lock& lock, media_channel& channel, stream_role role, const ctx_event& event) {
    const member_ptr member = new_member(role, media_ref(&channel.channel_class()), nullptr);
    // Both ties must stand before anything else is done: chl_on_event() finds the member by the
    // token and ignores its events unless the member points back at the same channel.
    member->channel = media_ref(&channel);
    channel.ctl_data = member->token.value();

    // Only a viewer needs converters now. The streams of a client that sends come through join()
    // as each is created.
    if (role == stream_role::destination) {
        if (!params.sources.empty()) set_bitrate_params(channel.params, params.sources.front());
        set_carried_media(channel.params, *this);
        // A stream that cannot be prepared is logged and the next one is tried; the client stays
        // attached.
        for (const media_ref<media_ostream>& ostream : source_streams()) {
            if (!dst_channel_try_prepare_output(lock, channel, *ostream)) {
                JME_ERR("mec__chl_on_channel_event(%s) failed when mec__chl_dst_channel_prepare_transform().",
                        channel.describe().c_str());
            }
        }
    }
    notify_channel_event(lock, *member, channel, event);
}

std::vector<media_ref<media_ostream>> plch::source_streams() const {
    std::vector<media_ref<media_ostream>> streams;
    for (const member_ptr& source : members(stream_role::source)) {
        for (const media_ref<media_ostream>& ostream : source->channel->ostreams()) {
            if (source->carries(ostream->type()->major)) streams.push_back(ostream);
        }
    }
    return streams;
}

bool plch::dst_channel_try_prepare_output(engine_lock& lock, const media_channel& destination,
                                          const media_ostream& ostream) {
    const media_type_ref type = ostream.type();
    // An input of the same medium that already has an output stream behind it settles the matter:
    // a second video stream brings no converters for a destination whose video is linked.
    const auto is_served = [&](const media_ref<media_istream>& istream) {
        return istream->type()->major == type->major && istream->ostream();
    };
    if (std::ranges::any_of(destination.istreams(), is_served)) return true;

    const bool from_camera = ostream.channel().channel_class().name() == "vid_capture";
    for (const media_transform_step& step : converters_between(*type, destination)) {
        // A channel that closes during the chain ends the loop and counts as success, so no error
        // is logged for it. False means that a converter failed while the channel was still alive.
        if (!alive()) break;
        if (transform_channel_create(lock, step.channel_class, from_camera)) continue;
        if (!alive()) break;
        JME_ERR("plch::dst_channel_try_prepare_output(%s, %s) failed when mec__chl_transform_channel_create().",
                describe().c_str(), ostream.describe().c_str());
        return false;
    }
    return true;
}

bool plch::transform_channel_create(engine_lock& lock, const media_ref<media_channel_class>& converter,
                                    bool from_camera) {
    // One converter of a class serves the whole engine channel. A later destination that needs the
    // same class shares it, with the parameters it was first made with.
    if (std::ranges::find(members_, converter, &channel_ref::channel_class) != members_.end()) return true;

    media_params channel_params;
    // The capture gate lets at most the camera's rate through, and an encoder shares its bit rate out over that.
    if (from_camera && cam_) {
        media_params_set_int(channel_params, "width", cam_->width);
        media_params_set_int(channel_params, "height", cam_->height);
        media_params_set_int(channel_params, "fps", cam_->fps);
    }
    // An encoder's level must hold the highest rate that it may be asked for.
    if (const int32_t most = highest_max_kbps(params); most > 0) media_params_set_int(channel_params, "max_kbps", most);
    // The first converter entry of the request sets the queue of each converter made here,
    // whatever its class.
    if (!params.converters.empty()) set_queue_params(channel_params, params.converters.front());
    if (!create_member(lock, new_member(stream_role::converter, converter, nullptr), channel_params)) return false;
    settle_ended_members(lock);
    return true;
}

}  // namespace jme

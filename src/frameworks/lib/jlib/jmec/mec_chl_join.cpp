// Joining: which converters a destination needs for a source's stream.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmec/mec_chl.h"

JME_LOG_TAG("lib.jlib.jmec.mec_chl");

namespace jme {
namespace {

constexpr size_t max_converter_chain = 8;

/// Empty when the class takes the type as it is, and when nothing converts it.
std::vector<media_transform_step> converters_between(const media_type& type, const media_channel& destination) {
    const std::optional<media_capability>& inputs = destination.channel_class().in_capability;
    if (!inputs || inputs->accepts(type)) return {};
    for (const media_type_ref& input : inputs->types) {
        auto chain = media_search_transform(destination.module(), type, *input, max_converter_chain);
        if (!chain.empty()) return chain;
    }
    return {};
}

}  // namespace

void plch::join(engine_lock& lock, const media_ostream& ostream) {
    const media_type_ref type = ostream.type();
    for (const member_ptr& member : members(stream_role::destination)) {
        const media_ref<media_channel> destination = member->channel;
        if (!destination || !member->carries(type->major)) continue;
        if (!dst_channel_try_prepare_output(lock, *destination, ostream)) {
            JME_ERR("mec__chl_on_ostream_event(%s) failed when mec__chl_dst_channel_prepare_transform().",
                    describe().c_str());
        }
    }
}

void plch::attach(engine_lock& lock, media_channel& channel, stream_role role, const ctx_event& event) {
    const member_ptr member = new_member(role, media_ref(&channel.channel_class()), nullptr);
    member->channel = media_ref(&channel);
    channel.ctl_data = member->token.value();

    if (role == stream_role::destination) {
        if (!params.sources.empty()) set_bitrate_params(channel.params, params.sources.front());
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
    const auto is_served = [&](const media_ref<media_istream>& istream) {
        return istream->type()->major == type->major && istream->ostream();
    };
    if (std::ranges::any_of(destination.istreams(), is_served)) return true;

    const bool from_camera = ostream.channel().channel_class().name() == "vid_capture";
    for (const media_transform_step& step : converters_between(*type, destination)) {
        if (!alive()) break;
        if (transform_channel_create(lock, step.channel_class, from_camera)) continue;
        JME_ERR("mec__chl_dst_channel_try_prepare_output(%s, %s) failed when mec__chl_transform_channel_create().",
                describe().c_str(), ostream.describe().c_str());
        return false;
    }
    return true;
}

bool plch::transform_channel_create(engine_lock& lock, const media_ref<media_channel_class>& converter,
                                    bool need_set_pic_size) {
    if (std::ranges::find(members_, converter, &channel_ref::channel_class) != members_.end()) return true;

    media_params channel_params;
    if (need_set_pic_size && cam_) {
        media_params_set_int(channel_params, "width", cam_->width);
        media_params_set_int(channel_params, "height", cam_->height);
    }
    if (!params.converters.empty()) set_queue_params(channel_params, params.converters.front());
    if (!create_member(lock, new_member(stream_role::converter, converter, nullptr), channel_params)) return false;
    settle_ended_members(lock);
    return true;
}

}  // namespace jme

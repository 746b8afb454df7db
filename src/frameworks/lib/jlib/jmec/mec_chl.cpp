/*
 * Builds a channel out of graph channels, one member for each remote stream and for each medium of
 * a local one, and takes them apart again. Making a graph channel leaves the engine lock, so
 * members are listed first and found by their token, and may end before the channel is complete.
 * `member_ended` puts such ends off until `create` settles them. A channel that loses its last
 * remote member on one side closes, unless asked to stay.
 */
#include "jmec/mec_chl.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/string_ex.h"
#include "jmec/event_data.h"

JME_LOG_TAG("lib.jlib.jmec.mec_chl");

namespace jme {
namespace {

void set_if_given(media_params& params, std::string_view key, int32_t value) {
    // Zero stands for "not given", so the parameter is left out and the graph channel sees no
    // value.
    if (value != 0) media_params_set_int(params, key, value);
}

media_params params_of(const param_stream& stream) {
    media_params params;
    set_queue_params(params, stream);
    set_if_given(params, "pause", stream.pause);
    set_if_given(params, "end.exit", stream.end_exit);
    set_if_given(params, "fps", stream.fps);
    set_bitrate_params(params, stream);
    return params;
}

// A source naming "video/h264" gives "vid_h264_capture", and a destination with plain audio gives
// "aud_play". These names must match the registered classes, or `find_class` has nothing to find.
std::string local_class_name(const param_stream& stream, std::string_view major, stream_role role) {
    const bool video = major == "video";
    std::string name = video ? "vid_" : "aud_";
    if (stream.names(video ? "video/h264" : "audio/aac")) name += video ? "h264_" : "aac_";
    return name + (role == stream_role::source ? "capture" : "play");
}

}  // namespace

void set_queue_params(media_params& params, const param_stream& stream) {
    media_params_set(params, "thread", stream.thread);
    media_params_set(params, "flow_ctrl", stream.flow_ctrl);
    set_if_given(params, "jitter.min", stream.jitter.min);
    set_if_given(params, "jitter.max", stream.jitter.max);
    set_if_given(params, "jitter.init", stream.jitter.init);
    set_if_given(params, "delay.buf.min", stream.delay_buf_min);
}

void set_carried_media(media_params& params, const plch& chl) {
    if (const std::string media = chl.carried_media(); !media.empty()) media_params_set(params, "media", media);
}

void set_bitrate_params(media_params& params, const param_stream& stream) {
    set_if_given(params, "video.min_kbps", stream.bitrates.min);
    set_if_given(params, "video.max_kbps", stream.bitrates.max);
    set_if_given(params, "video.init_kbps", stream.bitrates.init);
}

// The default name, such as "chl.1.1024", is built from `engine`, `id` and `params`, so these must
// stay declared ahead of `name`.
plch::plch(std::shared_ptr<mec> owner, int32_t chl_id, std::string_view request)
    : engine(std::move(owner)),
      id(chl_id),
      params(param_for_chl_create(request)),
      name(params.name.empty() ? format("chl.%d.%d", engine->id(), id) : params.name),
      speaker_mute(params.speaker_mute),
      logged_request_(loggable_json(request)),
      picture_gate_(frame_gate::for_drawing(params.pic_fps)) {}

std::string plch::describe() const {
    return format("chl[{magic[%s], id[%d], params[%s]}]", alive_ ? "plch" : "PLCH", id, logged_request_.c_str());
}

std::vector<member_ptr> plch::members(stream_role role) const {
    std::vector<member_ptr> found;
    // Members whose graph channel is not yet made or already gone are left out. The result is a
    // copy, so a caller may change the list while walking it.
    std::ranges::copy_if(members_, std::back_inserter(found),
                         [role](const member_ptr& member) { return member->role == role && member->channel; });
    return found;
}

bool plch::create(engine_lock& lock) {
    if (params.too_many_streams) {
        JME_ERR("mec__chl_create(%s) failed with more than %zu streams in a list.", describe().c_str(),
                mec_max_request_streams);
        return false;
    }
    if (engine->canvas() && params.has_video()) {
        // A preview gives way to any remote picture.
        const jcanvas_rank rank = params.has_data_source() ? jcanvas_rank::preferred : jcanvas_rank::main;
        picture_ = &jcanvas_pic_create(*engine->canvas(), {params.pic_position, rank});
    }
    // Destinations come first, so that a source finds them when its first stream appears.
    if (!add_streams(lock, stream_role::destination) || !add_streams(lock, stream_role::source)) return false;
    if (members_.empty()) {
        JME_ERR("mec__chl_create(%s) have not any stream.", describe().c_str());
        return false;
    }
    // Set before settling, since `member_ended` puts an end off for as long as this is false.
    created_ = true;
    settle_ended_members(lock);
    // True even if settling has just destroyed the channel: the caller still gets an id, and the
    // "close" event tells the rest.
    return true;
}

bool plch::add_streams(engine_lock& lock, stream_role role) {
    const std::vector<param_stream>& streams = role == stream_role::source ? params.sources : params.destinations;
    // Stops at the first stream that fails. Those already made stay listed, for the `destroy` that
    // `chl_create` runs.
    return std::ranges::all_of(streams, [&](const param_stream& stream) {
        return stream.is_local() ? add_local_stream(lock, role, stream) : add_remote_stream(lock, role, stream);
    });
}

void plch::prepare_local_stream(stream_role role, const param_stream& stream) {
    // A channel has one line into the mixer, however many of its destinations carry audio.
    if (role == stream_role::destination && engine->mixer() && stream.carries("audio")) {
        if (mixer_line_) {
            JME_WARN("mec__chl_create(%s) already have a dst:audio(output) stream.", describe().c_str());
        } else {
            mixer_line_ = aud_mixer_line_create(engine->mixer());
        }
    }
    // Camera settings and the frame gate come from the first raw video source; coded H.264 has no
    // use for them.
    if (role == stream_role::source && stream.carries("video") && !stream.names("video/h264")) {
        if (capture_.video) {
            JME_WARN("mec__chl_create(%s) already have a src:video(input) stream.", describe().c_str());
        } else {
            cam_ = stream.cam;
            capture_gate_ = frame_gate::for_capture(stream.cam.fps);
        }
    }
}

bool plch::add_local_stream(engine_lock& lock, stream_role role, const param_stream& stream) {
    prepare_local_stream(role, stream);
    local_members& side = role == stream_role::source ? capture_ : play_;
    // A stream that carries both media becomes two members with the same settings.
    for (const auto& [major, slot] : {std::pair("video", &side.video), std::pair("audio", &side.audio)}) {
        if (!stream.carries(major)) continue;
        // A second stream for a taken slot is skipped with a warning and does not fail the
        // channel.
        if (*slot) {
            JME_WARN("mec__chl_create(%s) already have same type stream.", describe().c_str());
            continue;
        }
        const member_ptr member =
            new_member(role, mec_module::instance().find_class(local_class_name(stream, major, role)), &stream);
        media_params channel_params = params_of(stream);
        // The slot is filled after success alone, so `capture_` and `play_` never name a member
        // whose creation failed.
        if (!create_member(lock, member, channel_params)) return false;
        *slot = member;
    }
    return true;
}

bool plch::add_remote_stream(engine_lock& lock, stream_role role, const param_stream& stream) {
    const media_ref<media_channel_class> channel_class = mec_module::instance().get_trans_class(role, stream.url);
    if (!channel_class) {
        JME_ERR("mec__chl_create(%s) unknown dst url type[%s]", describe().c_str(),
                url_mask_password(stream.url).c_str());
        return false;
    }
    media_params channel_params = params_of(stream);
    media_params_set(channel_params, "src", stream.url);
    for (const auto& [key, value] : {std::pair("user", &stream.user), std::pair("password", &stream.password)}) {
        if (!value->empty()) media_params_set(channel_params, key, *value);
    }
    // A destination is told what media the channel carries. Sources are not.
    if (role == stream_role::destination) set_carried_media(channel_params, *this);
    if (channel_class->name() == "mp4_write") set_if_given(channel_params, "target_duration", stream.seg_duration);
    return create_member(lock, new_member(role, channel_class, &stream), channel_params);
}

member_ptr plch::new_member(stream_role role, media_ref<media_channel_class> channel_class,
                            const param_stream* stream) {
    auto member =
        std::make_shared<channel_ref>(channel_ref{shared_from_this(), role, std::move(channel_class), stream});
    // The token stands for the member in the graph channel's parameters, where a number can travel
    // but a shared pointer cannot.
    member->token = media_token(member);
    members_.push_back(member);
    return member;
}

// The member is listed before its graph channel exists, and `chl_on_event` ties the two in "create". So the events of
// the creation find their way, and a `destroy` on another thread finds the half-made channel.
bool plch::create_member(engine_lock& lock, const member_ptr& member, media_params& channel_params) {
    media_params_set(channel_params, "name", name);
    media_params_set_int(channel_params, "channel.ctl.data", member->token.value());
    // Tells a refusal on this very thread, during the call below, from an end reported by another
    // one.
    member->creator = std::this_thread::get_id();
    {
        const engine_gap gap(lock);
        media_channel_create(*member->channel_class, &channel_params, nullptr);
    }
    member->creator.reset();
    // Destroyed during the gap: `destroy` has already emptied the lists, so there is nothing to
    // undo.
    if (!alive()) return false;

    // A channel that its plug-in's thread has ended meanwhile counts as made: however fast a connection fails, the page
    // gets an id and then a "close" with the reason.
    const bool made = member->channel && !member->refused;
    if (!made) {
        JME_ERR("mec__chl_create(%s, class[%s]) failed when create media channel.", describe().c_str(),
                member->channel_class->name().c_str());
        member->channel = nullptr;
        // Removed at once, so that neither the settling nor the statistics meet a member that
        // never worked.
        std::erase(members_, member);
    }
    return made;
}

void plch::settle_ended_members(engine_lock& lock) {
    // Walks a copy because `member_ended` erases from the list. Ending one member may destroy the
    // whole channel, hence the `alive` check on each turn.
    for (const member_ptr& member : std::vector(members_)) {
        if (member->ended && member->channel && alive()) member_ended(lock, member);
    }
}

void plch::member_ended(engine_lock& lock, const member_ptr& member) {
    member->ended = true;
    // An empty `creator` equals no thread id, so an end after creation is never a refusal.
    member->refused = member->creator == std::this_thread::get_id();
    if (!created_ || member->creator) return;  // `settle_ended_members` comes back to it

    // Taken out of the member, so that `members` passes it over below, and held here because its
    // parameters are still read after it has left the list.
    const media_ref<media_channel> channel = std::exchange(member->channel, nullptr);
    const bool is_converter = member->role == stream_role::converter;
    if (!is_converter && !member->is_local()) {
        // Sent before the member is erased, so the statistic in the notice still counts the one
        // that is leaving.
        notify_channel_event(lock, *member, *channel, {.name = "destroy", .params = &channel->params});
    }
    std::erase(members_, member);

    // With no member left in the role, `all_of` is true for the empty list and there is no peer; a
    // local member alone gives the same. One remaining remote member keeps the channel. A
    // converter's end counts as having no peer.
    const bool has_peer = !is_converter && !std::ranges::all_of(members(member->role), &channel_ref::is_local);
    // The notice above leaves the lock, and its handler may have destroyed the channel already.
    if (has_peer || params.keep || !alive()) return;
    destroy(lock);
    const std::string reason = media_params_get(channel->params, "destroy.info").value_or("");
    // Goes through the engine, because the channel's own `raise_event` is silent once it is
    // destroyed.
    engine->raise_event(lock, {.type = "close", .code = reason, .chl_id = id});
}

void plch::destroy(engine_lock& lock, teardown when) {
    // Clearing the flag first makes a second call, from another thread or a nested one, return at
    // once.
    if (!std::exchange(alive_, false)) return;
    // Takes the channel off the engine's list, which the loop in `mec::destroy` relies on to
    // finish. The caller must hold a reference, as the list may have held the last.
    engine->chl_unlink(*this);
    if (picture_) jcanvas_pic_destroy(*std::exchange(picture_, nullptr));
    mixer_line_.reset();
    audio_dump_.reset();

    // Along the flow of the media, so that nothing is written to what has gone.
    std::vector<media_ref<media_channel>> channels;
    for (const stream_role role : {stream_role::source, stream_role::converter, stream_role::destination}) {
        // Emptying each member here leaves `channels` as the holder of the graph channels, and an
        // end reported later finds nothing to end twice.
        for (const member_ptr& member : members(role)) channels.push_back(std::exchange(member->channel, nullptr));
    }
    members_.clear();
    capture_ = play_ = {};
    mec_module::instance().destroy_channels(lock, std::move(channels), when);
}

void plch::raise_event(engine_lock& lock, std::string_view type, std::string_view code, json_ptr data) {
    if (!alive()) return;
    engine->raise_event(lock,
                        {.type = std::string(type), .code = std::string(code), .chl_id = id, .data = std::move(data)});
}

void plch::notify_channel_event(engine_lock& lock, const channel_ref& member, const media_channel& channel,
                                const ctx_event& event) {
    json_ptr notice = notice_data(channel, event);
    json_create_int64(notice.get(), "handle", member.token.value());
    json_node* counts = json_create_object(notice.get(), "chl_statistic");
    for (const auto& [key, role] : {std::pair("src", stream_role::source), std::pair("dst", stream_role::destination),
                                    std::pair("trans", stream_role::converter)}) {
        // Counts all listed members of a role, including any whose graph channel is still being
        // made.
        json_create_int(counts, key, static_cast<int32_t>(std::ranges::count(members_, role, &channel_ref::role)));
    }
    raise_event(lock, "notify", event.name, std::move(notice));
}

void mec_raise_event(plch& chl, std::string_view type, std::string_view code, json_ptr data) {
    // For callers that do not have the engine lock, such as the capture channels; code that holds
    // it calls the member function.
    engine_lock lock;
    chl.raise_event(lock, type, code, std::move(data));
}

}  // namespace jme

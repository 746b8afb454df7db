// An engine channel: the graph channels that one request of the page becomes, its place on the canvas and its line of
// the mixer. Its members bear one name, so the graph links them wherever their types agree; the engine adds converters
// where they do not. Guarded by the engine lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jaud_process/aud_resampler.h"
#include "jmec/engine.h"
#include "jmec/mec_module.h"
#include "jmec/video_input.h"
#include "jmedia/module.h"
#include "jmedia/token.h"

namespace jme {

/// The tie between a graph channel and its engine channel. The graph channel finds it through the token in its
/// `ctl_data`.
struct channel_ref {
    const std::shared_ptr<plch> chl;
    const stream_role role;
    const media_ref<media_channel_class> channel_class;
    const param_stream* const stream;  ///< what it was made for; null for converters and remote clients
    media_token token;
    media_ref<media_channel> channel;        ///< from its "create" until it has left
    std::optional<std::thread::id> creator;  ///< the thread that is in `media_channel_create` for it
    bool ended = false;                      ///< its "destroy" has come
    bool refused = false;                    ///< and came from its creator: the class would not have it

    /// Whether it is one of the engine's own capture and play channels.
    bool is_local() const { return channel_class->factory().name == "fmea"; }
    bool carries(std::string_view major) const { return !stream || stream->carries(major); }
};

using member_ptr = std::shared_ptr<channel_ref>;

/// Owned by its engine until it is destroyed. Every caller pins it.
class plch : public std::enable_shared_from_this<plch> {
public:
    plch(std::shared_ptr<mec> owner, int32_t chl_id, std::string_view request);

    /// Makes the members. After a failure the channel must be destroyed.
    bool create(engine_lock& lock);
    void destroy(engine_lock& lock, teardown when = teardown::now);

    bool alive() const { return alive_ && engine->alive(); }

    /// "chl[{magic[plch], id[1024], params[...]}]"
    std::string describe() const;

    /// Those whose graph channel exists, oldest first.
    std::vector<member_ptr> members(stream_role role) const;

    /// Takes in a channel that a server has made for a remote client, during that channel's "create".
    void attach(engine_lock& lock, media_channel& channel, stream_role role, const ctx_event& event);

    /// Adds the converters that the destinations need for a new stream of a source.
    void join(engine_lock& lock, const media_ostream& ostream);

    /// The media that its destinations will be given, "video", "audio" or "video,audio", as far as its sources and
    /// those of the channels that share its name tell before anything flows; both where a publisher may join. Empty
    /// for none.
    std::string carried_media() const;

    /// A member was destroyed by its plug-in. The channel may close.
    void member_ended(engine_lock& lock, const member_ptr& member);

    void raise_event(engine_lock& lock, std::string_view type, std::string_view code, json_ptr data = nullptr);
    void notify_channel_event(engine_lock& lock, const channel_ref& member, const media_channel& channel,
                              const ctx_event& event);

    /// The data of "query".
    json_ptr query() const;

    /// Null unless the channel has a place on the canvas.
    const jcanvas_pic* picture() const { return picture_; }

    /// Whether its sound goes to the speaker.
    bool plays_sound() const { return mixer_line_ != nullptr; }

    /// The capture path: `mec_write`, once the channel is found.
    int write_video(engine_lock& lock, const mec_pack& pack);
    int write_audio(engine_lock& lock, const mec_pack& pack);

    // The play paths. They take the engine lock, so their callers open the event lock first. What is still on its way
    // when the channel closes is dropped, and that is no failure: the channel says once why it closed.
    friend int mec_chl_on_pic_video(plch& chl, const scale_source& picture);
    friend int mec_chl_on_pcm_audio(plch& chl, uint32_t sample_rate, uint32_t time_stamp, byte_span pcm);
    friend int mec_chl_on_media_pack(plch& chl, const media_sample& sample);

    const std::shared_ptr<mec> engine;
    const int32_t id;
    const chl_params params;
    const std::string name;
    bool speaker_mute;

private:
    /// The capture or the play channels of the "data:" streams.
    struct local_members {
        member_ptr video, audio;
    };

    bool add_streams(engine_lock& lock, stream_role role);
    bool add_local_stream(engine_lock& lock, stream_role role, const param_stream& stream);
    bool add_remote_stream(engine_lock& lock, stream_role role, const param_stream& stream);
    void prepare_local_stream(stream_role role, const param_stream& stream);
    member_ptr new_member(stream_role role, media_ref<media_channel_class> channel_class, const param_stream* stream);
    bool create_member(engine_lock& lock, const member_ptr& member, media_params& channel_params);
    void settle_ended_members(engine_lock& lock);

    std::vector<media_ref<media_ostream>> source_streams() const;
    bool may_give(std::string_view major) const;
    bool dst_channel_try_prepare_output(engine_lock& lock, const media_channel& destination,
                                        const media_ostream& ostream);
    bool transform_channel_create(engine_lock& lock, const media_ref<media_channel_class>& converter, bool from_camera);

    int write_video_pack(engine_lock& lock, const mec_pack& pack);
    void dump_audio(const mec_pack& pack);

    const std::string logged_request_;
    bool alive_ = true;
    bool created_ = false;
    std::vector<member_ptr> members_;
    local_members capture_, play_;

    std::optional<cam_settings> cam_;  ///< of the source of raw pictures
    frame_gate capture_gate_;
    std::unique_ptr<video_input> video_input_;  ///< away with a writer while that converts a picture
    uint32_t captured_pictures_ = 0;
    std::optional<uint32_t> first_audio_stamp_;
    std::unique_ptr<wav_file> audio_dump_;

    jcanvas_pic* picture_ = nullptr;  ///< the canvas owns it
    frame_gate picture_gate_;
    uint32_t played_pictures_ = 0;
    std::unique_ptr<aud_mixer_line> mixer_line_;
    aud_resampler resampler_;
};

inline constexpr int mec_mixer_refused = -22;

/// Takes the engine lock around `plch::raise_event`.
void mec_raise_event(plch& chl, std::string_view type, std::string_view code, json_ptr data = nullptr);

/// The engine channel that a graph channel was made for, or null. Needs no lock.
std::shared_ptr<plch> chl_of(const media_channel& channel);

/// Whether the channels of one name in these engines link: always within one engine.
bool engines_share_names(const mec& one, const mec& other);

/// The engine that serves the directory to remote clients: the oldest live one whose page admits it in either
/// direction. While it lives, engines of other origins take no client of that directory. None when nobody admits it.
const mec* path_holder(std::string_view directory);

/// Whether this side of a class faces a network, and not the graph, a file or the engine.
bool is_network(const std::optional<media_capability>& side);

/// The graph's callback for the events of all channels.
int chl_on_event(media_channel& channel, const ctx_event& event);

/// The parameters through which a stream's options reach a graph channel. What is 0 or empty is left out.
void set_queue_params(media_params& params, const param_stream& stream);
void set_bitrate_params(media_params& params, const param_stream& stream);

/// "media": what a destination will be given, so that it need not wait to see (`plch::carried_media`).
void set_carried_media(media_params& params, const plch& chl);

}  // namespace jme

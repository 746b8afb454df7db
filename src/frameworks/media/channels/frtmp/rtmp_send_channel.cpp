#include "frtmp/rtmp_send_channel.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.frtmp.rtmp_send_channel");

namespace jme {
namespace {

constexpr uint32_t samples_per_key_frame_request = 32;

// What waits for the connection: some seconds of picture and sound, which a peer then gets at once.
constexpr size_t max_held_size = 8 << 20;
constexpr size_t max_held_samples = 2000;
constexpr uint32_t max_held_ms = 5000;

/// The parts of an H.264 sample that matter here; each is empty when the sample has none.
struct avc_sample {
    byte_span sps, pps;
    byte_span picture;  ///< from the length of the first slice to the end
    bool idr = false;
};

avc_sample dissect(byte_span data) {
    avc_sample parts;
    const h264_nal_units units(data);
    for (const byte_span nal : units) {
        const int type = h264_nal_type(nal);
        if (type == h264_nal_sps && parts.sps.empty()) parts.sps = nal;
        if (type == h264_nal_pps && parts.pps.empty()) parts.pps = nal;
        if (type == h264_nal_slice || type == h264_nal_idr) {
            parts.picture = data.subspan(static_cast<size_t>(nal.data() - data.data()) - h264_length_size);
            parts.idr = type == h264_nal_idr;
            return parts;
        }
    }
    if (!units.complete()) JME_WARN("dissect(len[%zu]) meet invalid nal_len.", data.size());
    return parts;
}

/// Does nothing for a stream that has no source.
int control_source(media_istream& istream, std::string_view name, media_params* params, const ctx_event& event) {
    if (media_istream_ctrl_source(istream, name, params, &event) == 0) return 0;
    JME_ERR("control_source(%s) failed when invoke media_channel_ctrl(%s).", istream.describe().c_str(),
            json_escape(name).c_str());
    return -1;
}

/// The sources that players' channels have paused, each with the one channel that paused it: only a source that feeds
/// no other channel is paused. A channel that joins such a source lets it run again. Thread-safe.
class source_holds {
public:
    /// False when another channel has joined the source meanwhile.
    bool hold(const media_ref<media_ostream>& source, const rtmp_send_channel& holder) {
        const std::lock_guard lock(mutex_);
        if (source->istreams().size() > 1) return false;
        release_locked(source.get(), nullptr);
        held_.emplace_back(source, &holder);
        return true;
    }

    /// What `holder`, or any channel when it is null, held of `source`: null, or the source, which is held no longer.
    media_ref<media_ostream> release(const media_object* source, const rtmp_send_channel* holder) {
        const std::lock_guard lock(mutex_);
        return release_locked(source, holder);
    }

    /// For a channel that ends without being unlinked from what it holds.
    void forget(const rtmp_send_channel& holder) {
        std::vector<media_ref<media_ostream>> forgotten;  // let go of outside the lock
        const std::lock_guard lock(mutex_);
        std::erase_if(held_, [&](auto& hold) {
            if (hold.second != &holder) return false;
            forgotten.push_back(std::move(hold.first));
            return true;
        });
    }

private:
    media_ref<media_ostream> release_locked(const media_object* source, const rtmp_send_channel* holder) {
        const auto found = std::ranges::find_if(
            held_, [&](const auto& hold) { return hold.first.get() == source && (!holder || hold.second == holder); });
        if (found == held_.end()) return nullptr;
        media_ref<media_ostream> released = std::move(found->first);
        held_.erase(found);
        return released;
    }

    std::mutex mutex_;
    std::vector<std::pair<media_ref<media_ostream>, const rtmp_send_channel*>> held_;
};

source_holds& holds() {
    // Never destroyed: a channel may outlive the statics.
    static source_holds& all = *new source_holds;
    return all;
}

}  // namespace

rtmp_send_channel::~rtmp_send_channel() {
    holds().forget(*this);
}

int rtmp_send_channel::on_create(const ctx_event& event) {
    if (const int result = rtmp_channel::on_create(event); result != 0) return result;
    const media_params& params = channel().params;
    rtmp_conn_set_speed(*conn(), media_params_get_int(params, "video.init_kbps"),
                        media_params_get_int(params, "video.min_kbps"), media_params_get_int(params, "video.max_kbps"));
    const rtmp_rate_control::speed speed = rtmp_conn_get_speed(*conn());
    rate_ = video_rate_steer({.min_kbps = speed.min_kbps, .max_kbps = speed.max_kbps, .init_kbps = speed.init_kbps});
    return 0;
}

int rtmp_send_channel::on_link(const ctx_event& event) {
    media_istream* istream = event.target_as<media_istream>();
    if (!istream) return 0;
    if (event.sub == "unlinked") {
        release_source(event);
        std::erase_if(held_, [&](const held_sample& held) { return held.istream.get() == istream; });
        held_size_ = held_keys_ = 0;
        for (const held_sample& held : held_) {
            held_size_ += held.sample->size();
            held_keys_ += held.key ? 1 : 0;
        }
    }
    if (event.sub != "linked") return 0;
    join_source(*istream, event);
    new_source_ = base_time_stamp_.has_value();
    const media_type_ref type = istream->type();
    if (type->content != media_content::video) return 0;

    video_codec_.reset();
    // A new source starts at the start rate too.
    rate_ = video_rate_steer(rate_.rates());
    if (type->sub == "h264/nal") video_codec_ = flv_video_codec::avc;
    if (type->sub == "flv1") video_codec_ = flv_video_codec::sorenson;
    control_source(*istream, "idr", nullptr, event);
    return 0;
}

int rtmp_send_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (!conn()) return 0;
    ready_ = ready_ || rtmp_conn_not_ready(*conn()) == 0;
    if (!ready_) {
        hold(istream, sample);
        return 0;
    }
    if (!held_.empty()) send_held(event);
    return take(istream, sample, event);
}

/// A picture before the first key picture would not show. When room runs out, the oldest pictures go up to the next
/// key picture that is held, and sound alone loses its oldest frame.
void rtmp_send_channel::hold(media_istream& istream, const media_sample& sample) {
    const bool video = sample.type().content == media_content::video;
    const avc_sample parts = video ? dissect(sample.data()) : avc_sample();
    const bool picture = !parts.picture.empty();
    const bool key = picture && (sample.is_key() || parts.idr);
    if (picture && !key && held_keys_ == 0) return;
    held_.push_back({media_ref<media_istream>(&istream), media_ref<const media_sample>(&sample), tick_ms32(), key});
    held_size_ += sample.size();
    held_keys_ += key ? 1 : 0;

    const auto full = [&] {
        return held_size_ > max_held_size || held_.size() > max_held_samples ||
               tick_ms32() - held_.front().arrival_tick > max_held_ms;
    };
    const auto is_key = [](const held_sample& held) { return held.key; };
    while (!held_.empty() && full()) {
        const auto first_key = std::ranges::find_if(held_, is_key);
        const auto end =
            first_key == held_.end() ? held_.begin() + 1 : std::find_if(first_key + 1, held_.end(), is_key);
        for (auto it = held_.begin(); it != end; ++it) held_size_ -= it->sample->size();
        held_keys_ -= static_cast<size_t>(std::count_if(held_.begin(), end, is_key));
        held_.erase(held_.begin(), end);
    }
}

void rtmp_send_channel::send_held(const ctx_event& event) {
    const std::deque<held_sample> held = std::exchange(held_, {});
    held_size_ = held_keys_ = 0;
    for (const held_sample& each : held) {
        if (each.istream->alive() && alive()) take(*each.istream, *each.sample, event);
    }
}

int rtmp_send_channel::take(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    if (!base_time_stamp_) base_time_stamp_ = sample.time_stamp;
    if (std::exchange(new_source_, false)) continue_time_of(sample);
    const auto timestamp = static_cast<uint32_t>(std::max(tick_diff(sample.time_stamp, *base_time_stamp_), 0));
    last_time_stamp_ = timestamp;
    last_write_tick_ = tick_ms32();

    const write call{istream, sample, timestamp, event};
    if (sample.type().content == media_content::video) return write_video(call);
    if (sample.type().content == media_content::audio) return write_audio(call);
    JME_ERR("rtmp_send_channel::on_write(%s) failed with un-supported sample-type.", sample.describe().c_str());
    return -1;
}

/// A source that replaces another, such as a publisher that has connected again, counts its time from its own start.
/// The player's time goes on from where it was, by as much as has passed since.
void rtmp_send_channel::continue_time_of(const media_sample& sample) {
    if (tick_diff(sample.time_stamp, *base_time_stamp_) >= static_cast<int32_t>(last_time_stamp_)) return;
    const uint32_t gap = std::max<uint32_t>(tick_ms32() - last_write_tick_, 1);
    base_time_stamp_ = sample.time_stamp - (last_time_stamp_ + gap);
}

int rtmp_send_channel::write_video(const write& call) {
    if (ready_) start_rate(call);
    if (video_codec_ == flv_video_codec::avc) return write_avc(call);
    if (video_codec_ != flv_video_codec::sorenson || !ready_) return 0;
    const uint8_t head[] = {flv_video_flags(flv_video_codec::sorenson, call.sample.is_key())};
    return send(call, {head, call.sample.data()});
}

int rtmp_send_channel::write_avc(const write& call) {
    const avc_sample parts = dissect(call.sample.data());
    read_format_block(call.sample.type().format);
    update_parameter_sets(parts.sps, parts.pps);
    if (!ready_) return 0;
    if (!sets_.usable()) {
        wait_for_key_frame(call);
        return 0;
    }
    if (!avc_header_sent_) {
        const int result = send_tracked(call, {flv_avc_sequence_header(sets_)}, avc_header_sent_);
        if (!avc_header_sent_) return result;
    }

    key_frame_seen_ = key_frame_seen_ || parts.idr;
    if (!key_frame_seen_) return wait_for_key_frame(call);
    if (parts.picture.empty()) return 0;
    // After a picture that was discarded, those up to the next key frame would only show as garbage.
    return send_tracked(call,
                        {flv_avc_head(flv_packet::frame, parts.idr, call.sample.composition_offset), parts.picture},
                        key_frame_seen_);
}

void rtmp_send_channel::read_format_block(const byte_vector& block) {
    if (block == format_block_) return;
    format_block_ = block;
    if (const auto format = video_h264_fmt::read(block)) update_parameter_sets(format->sps, format->pps);
}

void rtmp_send_channel::update_parameter_sets(byte_span sps, byte_span pps) {
    const auto update = [this](byte_vector& held, byte_span found) {
        if (std::ranges::equal(held, found)) return;
        held = to_vector(found);
        avc_header_sent_ = false;
    };
    if (h264_refer::is_usable_sps(sps)) update(sets_.sps, sps);
    if (h264_refer::is_usable_pps(pps)) update(sets_.pps, pps);
}

/// The source learns the start rate when the peer begins to take the stream, before any measuring has been done.
void rtmp_send_channel::start_rate(const write& call) {
    if (rate_.asked() != 0 || !may_steer(call.istream, "mbw")) return;
    const std::optional<int32_t> kbps = rate_.start();
    if (kbps && ask_video_rate(call.istream, *kbps, call.event) != 0) {
        JME_ERR("rtmp_send_channel::start_rate(%s) failed when invoke media_channel_ctrl(mbw).",
                call.istream.describe().c_str());
    }
}

/// A request that fails is repeated with the next sample. None is made while a key frame would be discarded too: the
/// source may be serving other players.
int rtmp_send_channel::wait_for_key_frame(const write& call) {
    if (discards_ != 0) return 0;
    const bool time_to_ask = samples_waited_ % samples_per_key_frame_request == 0;
    if (time_to_ask && control_source(call.istream, "idr", nullptr, call.event) != 0) return -1;
    ++samples_waited_;
    return 0;
}

int rtmp_send_channel::write_audio(const write& call) {
    if (!ready_) return 0;
    if (call.sample.type().sub != "nellymoser") return write_aac(call);
    const uint8_t head[] = {flv_nellymoser_flags};
    return send(call, {head, call.sample.data()});
}

int rtmp_send_channel::write_aac(const write& call) {
    if (const byte_vector& block = call.sample.type().format; !aac_header_sent_ || block != aac_format_block_) {
        auto format = audio_aac_fmt::read(block);
        if (!format) {
            JME_ERR("rtmp_send_channel::write_aac(%s) failed with invalid fmt.", call.sample.describe().c_str());
            return -1;
        }
        // A source that replaces another, such as a new publisher of the name, may code its sound otherwise, and
        // the peer decodes by the last configuration that it was sent.
        aac_header_sent_ = aac_header_sent_ && format->dec_spec == aac_config_;
        aac_format_block_ = block;
        aac_config_ = std::move(format->dec_spec);
    }
    if (!aac_header_sent_) {
        const int result =
            send_tracked(call, {flv_aac_head(flv_packet::sequence_header), aac_config_}, aac_header_sent_);
        if (!aac_header_sent_) return result;
    }
    if (call.sample.size() <= aac_adts_header_size) return 0;
    return send(call, {flv_aac_head(flv_packet::frame), call.sample.data().subspan(aac_adts_header_size)});
}

int rtmp_send_channel::send(const write& call, rtmp_payload body) {
    const bool is_audio = call.sample.type().content == media_content::audio;
    // An overload notice comes back to this channel before the call returns.
    const media_event_gap gap(call.event);
    if (send_media(call, is_audio, body) == 0) return 0;
    JME_ERR("rtmp_send_channel::send() failed when rtmp_send_media(%s, %zu).", is_audio ? "audio" : "video",
            body.size());
    return -1;
}

/// A body whose rest lies in the sample is what every player of the sample gets, so its chunks are made once for all of
/// them. A sequence header is this channel's own.
int rtmp_send_channel::send_media(const write& call, bool is_audio, rtmp_payload body) {
    const byte_span data = call.sample.data();
    const std::less_equal<const uint8_t*> not_after;
    const bool in_sample = !body.rest.empty() && not_after(data.data(), body.rest.data()) &&
                           not_after(body.rest.data() + body.rest.size(), data.data() + data.size());
    if (!in_sample) return rtmp_send_media(*conn(), is_audio, body, call.timestamp);
    const std::shared_ptr<const shared_message> message = shared_->find(call.sample, body);
    return rtmp_send_media(*conn(), is_audio, message->payload, call.timestamp);
}

/// For a message that later ones depend on. A full queue discards it without an error, so `sent` tells.
int rtmp_send_channel::send_tracked(const write& call, rtmp_payload body, bool& sent) {
    const uint32_t discards_before = discards_;
    const int result = send(call, body);
    sent = result == 0 && discards_ <= discards_before;
    return result;
}

int rtmp_send_channel::on_conn_ctrl(const rtmp_req_params& request, const ctx_event& event) {
    // The source and the page hear of the first discard of an overload, not of every message.
    if (request.sub_type == "overload_discard" && discards_++ != 0) return 0;
    if (request.sub_type == "overload_remove") discards_ = samples_waited_ = 0;
    const auto istreams = channel().istreams();
    if (istreams.empty()) return 0;

    std::optional<media_params> params;
    if (request.params) {
        params.emplace();
        for (const json_ptr& member : request.params->children) media_params_set(*params, member->name, member->value);
    }
    const std::string_view control = control_for(request.sub_type);
    // Whatever the peer or the measuring asks, the source keeps within the channel's bounds.
    if (control == "mbw" && (!params || !rate_.follow(*params))) return 0;
    for (const auto& istream : istreams) {
        if (istream->type()->content != media_content::video || !may_steer(*istream, control)) continue;
        if (control_source(*istream, control, params ? &*params : nullptr, event) != 0) return -1;
    }
    return 0;
}

/// A source that feeds other channels too is neither held back nor slowed down for this one, which drops for itself
/// and resumes at a key picture. A "play" that ends a pause of ours always goes.
bool rtmp_send_channel::may_steer(const media_istream& istream, std::string_view control) {
    const bool steers = control == "pause" || control == "play" || control == "mbw";
    const media_ref<media_ostream> source = istream.ostream();
    if (!steers || !source) return true;
    if (control == "play" && holds().release(source.get(), this)) return true;
    if (control == "pause") return holds().hold(source, *this);
    if (control == "play") return source->istreams().size() <= 1;
    // A recorder beside the player takes any rate; another player would get this one's.
    return std::ranges::none_of(source->istreams(), [&](const media_ref<media_istream>& other) {
        return other.get() != &istream && &other->channel().channel_class() == &channel().channel_class();
    });
}

/// What this channel held back must not stay held once the channel has gone.
void rtmp_send_channel::release_source(const ctx_event& event) {
    const media_ref<media_ostream> source = holds().release(event.source, this);
    if (!source || !source->channel().alive()) return;
    if (media_channel_ctrl(source->channel(), "play", source.get(), event.target, nullptr, &event) != 0) {
        JME_ERR("rtmp_send_channel::release_source(%s) failed when invoke media_channel_ctrl(play).",
                source->describe().c_str());
    }
}

/// A source that another player's channel paused now feeds this one too, which must get its pictures.
void rtmp_send_channel::join_source(media_istream& istream, const ctx_event& event) {
    const media_ref<media_ostream> source = istream.ostream();
    if (source && holds().release(source.get(), nullptr)) control_source(istream, "play", nullptr, event);
}

/// The source is to run only while neither the peer nor a full queue holds it back.
std::string_view rtmp_send_channel::control_for(std::string_view request) {
    if (request == "overload_warn" || request == "overload_remove") {
        overloaded_ = request == "overload_warn";
    } else if (request == "pause" || request == "play") {
        paused_ = request == "pause";
    } else {
        return request;
    }
    return overloaded_ || paused_ ? "pause" : "play";
}

}  // namespace jme

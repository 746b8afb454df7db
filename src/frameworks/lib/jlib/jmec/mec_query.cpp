// The statistics of an engine channel, gathered from its members' streams.
#include <algorithm>

#include "jcore/time/tick.h"
#include "jmec/mec_chl.h"

namespace jme {
namespace {

constexpr uint32_t default_jitter_target_ms = 1000;

/// The byte counts wrap at 32 bits, as the page gets them.
struct statistics {
    bool buffering = false;
    uint32_t buffer_length = 0;
    int32_t buffer_time = 0;
    int32_t buffer_percent = 0;
    int32_t delay_time = 0;
    uint32_t video_bytes = 0;
    uint32_t audio_bytes = 0;
    int32_t played_time = 0;
    int32_t played_duration = 0;
    bool p2ping = false;
    uint32_t p2p_total_bytes = 0;

    void add(const channel_ref& member) {
        const media_channel& channel = *member.channel;
        const media_channel_class& kind = channel.channel_class();
        p2ping = p2ping || (channel.flags & media_channel_p2ping) != 0;
        p2p_total_bytes += static_cast<uint32_t>(channel.p2p_bytes);

        if (is_network(member.role == stream_role::source ? kind.in_capability : kind.out_capability)) {
            for (const auto& ostream : channel.ostreams()) add_traffic(*ostream);
            for (const auto& istream : channel.istreams()) add_traffic(*istream);
        }
        for (const auto& istream : channel.istreams()) {
            if (member.role == stream_role::converter) add_queue(*istream);
            if (member.role == stream_role::destination) add_playing(*istream);
        }
    }

    void add_traffic(const media_stream& stream) {
        (stream.type()->major == "audio" ? audio_bytes : video_bytes) +=
            static_cast<uint32_t>(stream.traffic().sample_bytes);
    }

    void add_queue(const media_istream& istream) {
        const media_istream_status queue = istream.status();
        buffer_length += static_cast<uint32_t>(queue.queue_bytes);
        buffer_time = std::max(buffer_time, queue.queue_span);
        delay_time = std::max(delay_time, queue.delay.value_or(queue.jitter ? queue.queue_span : 0));
        if (!queue.jitter || istream.type()->content != media_content::video) return;

        buffering = true;
        const int64_t target = *queue.jitter != 0 ? *queue.jitter : default_jitter_target_ms;
        const int64_t percent = std::clamp<int64_t>(int64_t{queue.queue_span} * 100 / target, 0, 100);
        buffer_percent = std::max(buffer_percent, static_cast<int32_t>(percent));
    }

    void add_playing(const media_istream& istream) {
        if (istream.traffic().samples == 0) return;
        const media_istream_status times = istream.status();
        played_time = std::max(played_time, tick_diff(tick_ms32(), times.first_arrival_tick));
        played_duration = std::max(played_duration, tick_diff(times.last_written_time_stamp, times.first_time_stamp));
    }
};

}  // namespace

json_ptr plch::query() const {
    statistics sum;
    for (const member_ptr& member : members_) {
        if (member->channel) sum.add(*member);
    }
    const jcanvas_size shown = picture_ ? picture_->full_size() : jcanvas_size();

    json_ptr data = json_create_object();
    const auto add = [&data](std::string_view key, auto value) {
        json_create_int(data.get(), key, static_cast<int32_t>(value));
    };
    add("video_width", cam_ ? cam_->width : shown.width);
    add("video_height", cam_ ? cam_->height : shown.height);
    add("buffering", sum.buffering);
    add("buffer_length", sum.buffer_length);
    add("buffer_time", sum.buffer_time);
    add("buffer_percent", sum.buffer_percent);
    add("delay_time", sum.delay_time);
    add("video_frames", captured_pictures_ != 0 ? captured_pictures_ : played_pictures_);
    add("video_bytes", sum.video_bytes);
    add("audio_bytes", sum.audio_bytes);
    add("total_bytes", sum.video_bytes + sum.audio_bytes);
    add("played_time", sum.played_time);
    add("played_duration", sum.played_duration);
    add("p2ping", sum.p2ping);
    add("p2p_total_bytes", sum.p2p_total_bytes);
    return data;
}

}  // namespace jme

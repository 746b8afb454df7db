// The controls and notices of "mp4_read".
#include <algorithm>
#include <cinttypes>

#include "fmp4/mp4_read_channel.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("media.channels.fmp4.mp4_read_channel");

namespace jme {
namespace {

/// Parameters carry the low 32 bits.
void set_number(media_params& params, std::string_view key, std::integral auto value) {
    media_params_set_int(params, key, static_cast<int32_t>(value));
}

/// Nothing when the key is absent, and 0 when it is no number.
std::optional<int64_t> get_int64(const media_params& params, std::string_view key) {
    const std::optional<std::string> text = media_params_get(params, key);
    return text ? std::optional(str_to_int64(*text).value_or(0)) : std::nullopt;
}

std::optional<mp4_sample_info> find_sample(mp4_track& track, mp4_seek_type type, uint32_t value) {
    mp4_sample_info info;
    return mp4_track_sample_query(track, type, value, info) == 0 ? std::optional(info) : std::nullopt;
}

/// The sound that plays with a picture, so that neither starts before the other.
std::optional<mp4_sample_info> sound_at(mp4_track& track, uint32_t time_ms) {
    mp4_sample_info info;
    return mp4_track_sample_at_ms(track, time_ms, info) == 0 ? std::optional(info) : std::nullopt;
}

void describe(media_params& answer, const std::string& prefix, const mp4_sample_info& sample) {
    set_number(answer, prefix + "sample_no", sample.sample_no);
    set_number(answer, prefix + "time_ms", sample.time_ms);
    set_number(answer, prefix + "file_offset", sample.offset);
}

}  // namespace

/// "mbw" is a target rate for a source that codes its media, and every sender asks it of its source as its link allows.
/// A file has a time of its own, which no link changes: it would reach a viewer fast-forwarded. "speed" plays it
/// faster.
int mp4_read_channel::on_ctrl(const ctx_event& event) {
    if (!video_.stream && !audio_.stream) return 0;
    media_params none;
    media_params& params = event.params ? *event.params : none;

    if (event.sub == "play") return play(media_params_get_int(params, "flag"));
    if (event.sub == "seek") return seek(params);
    if (event.sub == "pause") {
        set_states(track_state::paused);
    } else if (event.sub == "speed") {
        pacer_.set_speed(media_params_get_int(params, "value"));
        set_states(track_state::playing);
    } else if (event.sub == "query") {
        query(params);
    } else if (event.sub == "notify_set") {
        finished_notice_ = media_params_get_int(params, "notify.callback.finished") != 0;
    }
    return 0;
}

void mp4_read_channel::set_states(track_state state) {
    pacer_.anchor(play_pos_ms_);
    for (track_block* block : blocks()) {
        if (block->state != track_state::absent) block->state = state;
    }
}

int mp4_read_channel::play(int32_t flag) {
    if (flag != 0) return step(flag > 0);
    stepping_ = open_paused_ = false;
    set_states(track_state::playing);
    return 0;
}

int mp4_read_channel::step(bool forward) {
    if (stepping_ && video_.is_playing()) return 0;  // the last step's picture has not been sent yet
    if (!video_.track) return -1;
    const int64_t next = video_.next_sample ? *video_.next_sample : int64_t{video_.info.sample_no} + 1;
    const int64_t target = forward ? next : next - 2;
    if (target < 1) return -1;

    const auto picture = find_sample(*video_.track, forward ? mp4_seek_type::sample : mp4_seek_type::key_sample,
                                     static_cast<uint32_t>(target));
    if (!picture) return -1;
    if (audio_.track) {
        const auto sound = sound_at(*audio_.track, picture->time_ms);
        if (!sound) return -1;
        audio_.move_to(*sound);
    }
    video_.move_to(*picture);
    play_pos_ms_ = picture->time_ms;
    ++jumps_;
    stepping_ = true;
    set_states(track_state::playing);
    return 0;
}

int mp4_read_channel::seek(media_params& params) {
    const int64_t pos = get_int64(params, "pos").value_or(0);
    const std::optional<int64_t> time = get_int64(params, "time");
    const auto type =
        static_cast<mp4_seek_type>(media_params_get_int(params, "type", static_cast<int32_t>(mp4_seek_type::key_time)));
    const bool move = media_params_get_int(params, "move", 1) != 0;

    auto target = static_cast<uint32_t>(time.value_or(0) != 0 ? *time : pos);
    if (const int result = list_ ? enter_segment(time, pos, target) : 0; result != 0) return result;
    return seek_tracks(type, target, move, params);
}

/// Makes the segment at a calendar time, or else at a play position, the open one, and gives the time within it.
int mp4_read_channel::enter_segment(std::optional<int64_t> time_ms, int64_t pos_ms, uint32_t& target_ms) {
    const auto second = static_cast<uint32_t>(time_ms.value_or(pos_ms) / 1000);
    const auto found = time_ms ? m3u8_list_seek_by_time(*list_, second) : m3u8_list_seek_by_duration(*list_, second);
    if (!found) {
        JME_ERR("mp4_read_channel::enter_segment(%s) not found special pos[%" PRId64 "] time[%" PRId64 "].",
                path_.c_str(), pos_ms, time_ms.value_or(0));
        return -1;
    }
    if (found->segment != place_.segment || !file_) {
        if (!open_file(found->segment->full_path)) {
            JME_ERR("mp4_read_channel::enter_segment() failed when mp4_read_channel__open_file(%s).",
                    found->segment->full_path.c_str());
            return -2;
        }
        pacer_.anchor(0);
        ++jumps_;
    }
    place_ = *found;
    rate_base_ms_ = found->pos * 1000;
    for (track_block* block : blocks()) block->stamp_floor = 0;
    whole_pos_ = found->pos;
    whole_time_ = found->time;

    // The fraction of a second matters to the query types that read the target as a sample number.
    const int64_t start = time_ms ? found->time : found->pos;
    const int64_t fraction = std::max<int64_t>(time_ms.value_or(pos_ms) % 1000, 0);
    target_ms = time_ms && start >= second ? 0 : static_cast<uint32_t>((second - start) * 1000 + fraction);
    return 0;
}

/// The picture leads, and the sound follows it: from the key picture, or from the time asked for when the picture
/// starts later than that, as it does behind an empty edit. When the leader has no such sample, nothing moves.
int mp4_read_channel::seek_tracks(mp4_seek_type type, uint32_t target, bool move, media_params& answer) {
    track_block& leader = video_.track ? video_ : audio_;
    const std::optional<mp4_sample_info> found = find_sample(*leader.track, type, target);
    if (!found) {
        JME_ERR("mp4_read_channel::seek_tracks() failed when mp4_track_sample_query(%s) %.*s.seek[%u]ms.",
                path_.c_str(), JME_SV(leader.type.major), target);
        return -1;
    }
    leader.move_to(*found);
    if (video_.track && audio_.track) {
        const bool by_time = type >= mp4_seek_type::time;
        const uint32_t asked_ms = by_time ? target / 1000 * 1000 : found->sample_no == 1 ? 0 : found->time_ms;
        const uint32_t sound_ms = std::min(found->time_ms, asked_ms);
        if (const auto sound = sound_at(*audio_.track, sound_ms)) {
            audio_.move_to(*sound);
        } else {
            JME_WARN("mp4_read_channel::seek_tracks() failed when mp4_track_sample_query(%s) audio.seek[%u]ms.",
                     path_.c_str(), sound_ms);
            audio_.next_sample.reset();
            audio_.state = track_state::failed;
        }
    }

    build_status(answer);
    play_pos_ms_ = found->time_ms;
    for (track_block* block : blocks()) {
        if (!block->next_sample) continue;
        describe(answer, "seg." + std::string(block->type.major) + '.', block->info);
        play_pos_ms_ = std::min(play_pos_ms_, block->info.time_ms);
        if (move && block->state != track_state::paused) block->state = track_state::playing;
    }
    pacer_.anchor(play_pos_ms_);
    ++jumps_;
    return 0;
}

void mp4_read_channel::query(media_params& answer) {
    mp4_file_info info;
    if (!file_ || mp4_file_get_info(file_->file(), info) != 0) {
        JME_ERR("mp4_read_channel::query(%s) failed when mp4_file_get_info().", path_.c_str());
    }
    const bool idle = video_.state == track_state::absent && audio_.state == track_state::absent;
    build_status(answer);
    set_number(answer, "seg.size", info.size);
    set_number(answer, "seg.duration", info.duration_ms);
    set_number(answer, "seg.frame_counts", info.sample_counts);
    set_number(answer, "seg.frame_seq", video_.track ? video_.next_sample.value_or(video_.info.sample_no + 1) : 0);
    set_number(answer, "pause", !idle && !any_block_is(track_state::playing));
    set_number(answer, "speed", pacer_.speed());
    set_number(answer, "width", width_);
    set_number(answer, "height", height_);
    set_number(answer, "kbps", pacer_.kbps());
}

void mp4_read_channel::build_status(media_params& status) const {
    if (const m3u8_item* segment = place_.segment) {
        media_params_set(status, "seg.url", segment->url);
        if (file_) media_params_set(status, "seg.path", file_->file().name);
        if (!segment->title.empty()) media_params_set(status, "seg.title", segment->title);
        set_number(status, "seg.data.duration", segment->value);
        set_number(status, "seg.data.time", place_.time);
        set_number(status, "seg.data.total_pos", place_.pos);
        set_number(status, "seg.play.pos", play_pos_ms_);
        set_number(status, "seg.play.tick", pacer_.running_ms());
    }
    set_number(status, "whole.data.time", whole_time_);
    set_number(status, "whole.data.pos", whole_pos_);
    set_number(status, "whole.play.tick", pacer_.running_seconds());
    media_params_set(status, "whole.path", path_);
}

void mp4_read_channel::notify(std::string_view name, const ctx_event& event) {
    media_params status;
    build_status(status);
    media_channel_ctrl(channel(), name, &channel(), &channel(), &status, &event);
}

}  // namespace jme

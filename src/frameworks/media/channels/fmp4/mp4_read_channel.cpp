// Opening files and sending their samples.
#include "fmp4/mp4_read_channel.h"

#include <algorithm>
#include <utility>

#include "file_common/file_url.h"
#include "fmp4/segment_archive.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.fmp4.mp4_read_channel");

namespace jme {
namespace {

constexpr uint32_t pass_period_ms = 4;

/// However much is overdue, controls and the other track get their turn.
constexpr int max_samples_per_pass = 256;

// When pacing by the byte rate.
constexpr int max_pictures_per_pass = 4;
constexpr uint64_t max_sound_lead_ms = 100;

int refuse_creation(const char* step, const std::string& path, int result) {
    JME_ERR("refuse_creation() failed when %s[%s].", step, path.c_str());
    return result;
}

uint32_t even(uint32_t side) {
    return side + side % 2;
}

}  // namespace

int mp4_read_channel::on_create(const ctx_event& event) {
    path_ = file_url_path(channel().src);
    if (path_.empty()) return refuse_creation("save src", channel().src, -2);
    open_paused_ = media_params_get_int(channel().params, "pause") != 0;
    end_exit_ = media_params_get_int(channel().params, "end.exit") != 0;
    pacer_.set_kbps(media_params_get_int(channel().params, "video.init_kbps"));

    if (is_list_path(path_)) {
        list_ = m3u8_list_load(path_, true);
        if (!list_ || !(list_->first(m3u8_code::segment) || list_->first(m3u8_code::variant))) {
            return refuse_creation("load file", path_, -3);
        }
        next_file(event);
    } else if (!open_file(path_) || !create_streams(event)) {
        return refuse_creation("load file", path_, -4);
    }
    if (thread_.start(*this, pass_period_ms, [this](const ctx_event& pass) { return on_read(pass); })) return 0;
    return refuse_creation("create thread", path_, -1);
}

void mp4_read_channel::on_destroy(const ctx_event& event) {
    thread_.stop(event);
    close_file();
    for (track_block* block : blocks()) block->stream = nullptr;
}

int mp4_read_channel::on_ostream_create(media_ostream& stream, const ctx_event&) {
    (stream.type()->content == media_content::video ? video_ : audio_).stream = media_ref<media_ostream>(&stream);
    return 0;
}

void mp4_read_channel::on_ostream_destroy(media_ostream& stream, const ctx_event&) {
    for (track_block* block : blocks()) {
        if (block->stream.get() != &stream) continue;
        block->stream = nullptr;
        block->format.clear();
    }
}

/// A failure leaves the file that is open as it was.
bool mp4_read_channel::open_file(const std::string& path) {
    std::optional<playback_file> file = playback_file::open(path);
    if (!file) return false;
    if (file->video().track) {
        width_ = even(file->sps().width);
        height_ = even(file->sps().height);
    }

    const track_state state =
        open_paused_ || any_block_is(track_state::paused) ? track_state::paused : track_state::playing;
    const auto attach = [&](track_block& block, const playback_file::medium& medium) {
        block.state = medium.track ? state : track_state::absent;
        block.track = medium.track;
        if (!medium.track) return;
        block.format_changed |= block.stream && block.format != medium.format;
        block.format = medium.format;
        block.move_to({.sample_no = 1});
    };
    close_file();
    file_ = std::move(file);
    attach(video_, file_->video());
    attach(audio_, file_->audio());
    play_pos_ms_ = 0;
    return true;
}

void mp4_read_channel::close_file() {
    for (track_block* block : blocks()) {
        block->track = nullptr;
        block->next_sample.reset();
    }
    file_.reset();
}

/// Makes the streams that the files so far have asked for, and tells those made of a segment whose format differs.
/// Its pictures also bring their parameter sets, as those of a file whose pictures change their size do.
bool mp4_read_channel::create_streams(const ctx_event& event) {
    for (track_block* block : blocks()) {
        if (block->format.empty()) continue;
        if (const media_ref<media_ostream> stream = block->stream) {
            if (std::exchange(block->format_changed, false)) media_ostream_set_format(*stream, block->format);
            continue;
        }
        const byte_vector format = block->format;
        const media_type_desc type{block->type.major, block->type.sub, format.size(), format};
        if (media_ostream_create(channel(), type, nullptr, &event)) continue;
        JME_ERR("mp4_read_channel__open_file(%s) failed when media_ostream_create(%.*s).", path_.c_str(),
                JME_SV(type.major));
        block->format.clear();
        return false;
    }
    return true;
}

void mp4_read_channel::end_file(const ctx_event& event) {
    if (!list_) return finish(event);
    whole_pos_ += static_cast<uint32_t>(place_.segment->value);
    whole_time_ = place_.time + place_.segment->value;

    const uint32_t jumps = jumps_;
    notify("notify.seg.finished", event);
    if (!alive() || jumps != jumps_) return;

    const uint32_t end_ms = end_of_file();
    close_file();
    if (!stepping_) open_paused_ = false;
    next_file(event, end_ms);
}

/// Where the file's leading track ended: that of the picture, which a segment begins with, if it has one.
uint32_t mp4_read_channel::end_of_file() {
    track_block& leader = video_.track ? video_ : audio_;
    if (leader.state == track_state::ended) {
        if (const std::optional<uint32_t> end = mp4_track_end_ms(*leader.track)) return *end;
    }
    return std::max(video_.info.time_ms, audio_.info.time_ms);
}

/// A list plays as one recording: each segment begins where the one before it ended, by the clock and in the stamps.
/// Segments that do not open have said why in the log, and the page hears of each run of them before what comes next.
void mp4_read_channel::next_file(const ctx_event& event, std::optional<uint32_t> joined_at_ms) {
    std::optional<m3u8_place> first_skipped;
    uint32_t skipped = 0;
    const auto tell_skipped = [&] {
        if (skipped == 0) return true;
        const uint32_t jumps = jumps_;
        media_params status;
        media_params_set(status, "whole.path", path_);
        media_params_set(status, "seg.url", first_skipped->segment->url);
        media_params_set(status, "seg.path", first_skipped->segment->full_path);
        media_params_set_int(status, "seg.skipped", static_cast<int32_t>(std::min<uint32_t>(skipped, INT32_MAX)));
        media_channel_ctrl(channel(), "notify.seg.skipped", &channel(), &channel(), &status, &event);
        return alive() && jumps == jumps_;
    };
    while (const std::optional<m3u8_place> next = m3u8_list_next(*list_, place_)) {
        if (!alive()) return;
        place_ = *next;
        if (open_file(place_.segment->full_path)) {
            if (joined_at_ms) {
                pacer_.continue_at(*joined_at_ms);
                rate_base_ms_ += *joined_at_ms;
            } else {
                pacer_.anchor(0);
                rate_base_ms_ = place_.pos * 1000;
            }
            // The sound may outlast the picture, and then its first frames here come right after its last ones.
            for (track_block* block : blocks()) block->stamp_floor = block->last_stamp ? *block->last_stamp + 1 : 0;
            create_streams(event);
            if (!tell_skipped()) return;
            return notify("notify.seg.start", event);
        }
        if (skipped++ == 0) first_skipped = place_;
    }
    if (tell_skipped()) finish(event);
}

void mp4_read_channel::finish(const ctx_event& event) {
    notify("notify.whole.finished", event);
    exiting_ = end_exit_;
    if (finished_notice_ && alive()) media_channel_ctrl(channel(), "finished", &channel(), &channel(), nullptr, &event);
}

bool mp4_read_channel::on_read(const ctx_event& event) {
    if (!file_ || !any_block_is(track_state::playing)) return !exiting_;
    create_streams(event);  // a seek may have reached the first segment with sound
    pacer_.begin_pass();
    if (!pacer_.budget_is_spent()) send_sound(send_pictures(event), event);
    if (alive() && video_.is_over() && audio_.is_over()) end_file(event);
    return !exiting_;
}

/// Returns the time of the last one.
std::optional<uint32_t> mp4_read_channel::send_pictures(const ctx_event& event) {
    std::optional<uint32_t> picture_ms;
    const int limit = pacer_.paces_by_rate() ? max_pictures_per_pass : max_samples_per_pass;
    for (int sent = 0; sent < limit && !pacer_.budget_is_spent(); ++sent) {
        const std::optional<uint32_t> stamp = stamp_of_next(video_);
        if (!stamp) break;
        picture_ms = video_.info.time_ms;
        send_next(video_, *stamp, event);
    }
    return picture_ms;
}

/// Under a byte rate the sound keeps up with the picture, and spends the budget itself when there is none.
void mp4_read_channel::send_sound(std::optional<uint32_t> picture_ms, const ctx_event& event) {
    for (int sent = 0; sent < max_samples_per_pass; ++sent) {
        const std::optional<uint32_t> stamp = stamp_of_next(audio_);
        if (!stamp) break;
        if (pacer_.paces_by_rate() && video_.is_playing()) {
            if (audio_.info.time_ms > picture_ms.value_or(0) + max_sound_lead_ms) break;
        } else if (pacer_.paces_by_rate() && !stepping_) {
            if (pacer_.budget_is_spent()) break;
            pacer_.count(audio_.info.size);
        }
        send_next(audio_, *stamp, event);
    }
}

/// Looks up a block's next sample. Nothing when that is not due, or when the block does not play or has just stopped.
std::optional<uint32_t> mp4_read_channel::stamp_of_next(track_block& block) {
    if (!alive() || !block.is_playing()) return std::nullopt;
    if (!block.next_sample) {
        block.state = track_state::ended;
    } else if (mp4_track_sample_query(*block.track, mp4_seek_type::sample, *block.next_sample, block.info) != 0) {
        stop_track(block, "mp4_file_read_sample");
    } else if (!mp4_file_holds(file_->file(), block.info)) {
        stop_track(block, "mp4_track_sample_read");
    } else if (pacer_.paces_by_rate()) {
        return std::max(rate_base_ms_ + block.info.time_ms, block.stamp_floor);
    } else {
        const std::optional<uint32_t> due = pacer_.stamp_if_due(block.info.time_ms);
        return due ? std::optional(std::max(*due, block.stamp_floor)) : std::nullopt;
    }
    return std::nullopt;
}

void mp4_read_channel::send_next(track_block& block, uint32_t stamp, const ctx_event& event) {
    const bool video = &block == &video_;
    const bool muted = !video && (stepping_ || pacer_.speed() != play_pacer::normal_speed);
    const media_ref<media_ostream> stream = block.stream;
    if (!stream || muted || block.info.size == 0) return advance(block);

    const std::vector<media_ref<media_sample>> samples =
        video ? file_->read_picture(stream->type(), block.info) : file_->read_sound(stream->type(), block.info);
    if (samples.empty()) return stop_track(block, "mp4_track_sample_read");
    advance(block);

    block.last_stamp = std::max(stamp, block.last_stamp.value_or(0));
    for (const media_ref<media_sample>& sample : samples) {
        sample->time_stamp = stamp;
        if (video) sample->composition_offset = pacer_.stamp_span(block.info.composition_offset_ms);
        if (block.info.is_last && &sample == &samples.back()) sample->flags |= media_sample_stream_end;
        if (video) pacer_.count(sample->size());
        // A receiver that refuses the sample says why.
        if (media_sample_write(*stream, *sample, &event) != 0 && !alive()) return;
    }
}

void mp4_read_channel::advance(track_block& block) {
    update_play_pos();
    block.next_sample = block.info.is_last ? std::nullopt : std::optional(block.info.sample_no + 1);
    if (stepping_) {
        block.state = track_state::paused;
    } else if (block.info.is_last) {
        block.state = track_state::ended;
    }
}

void mp4_read_channel::stop_track(track_block& block, const char* failed_call) {
    JME_ERR("mp4_read_channel_on_read() %.*s.track failed when %s(), now pause.", JME_SV(block.type.major),
            failed_call);
    block.state = track_state::failed;
}

void mp4_read_channel::update_play_pos() {
    std::optional<uint32_t> earliest;
    for (const track_block* block : blocks()) {
        if (block->is_playing()) earliest = std::min(earliest.value_or(UINT32_MAX), block->info.time_ms);
    }
    play_pos_ms_ = earliest.value_or(play_pos_ms_);
}

}  // namespace jme

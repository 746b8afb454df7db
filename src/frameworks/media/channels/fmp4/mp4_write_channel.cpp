/*
 * Records incoming picture and sound samples into one mp4 file, or into segment files that an
 * archive lists. A sample that finds no file open makes on_write open one, and store gives its
 * stream a track when it first needs one. A segment that has reached its target length is cut at
 * the next IDR picture. Tracks, clocks and refusals live in inputs_, which is emptied with each
 * file, while leading_units_ carries held picture units over to the next.
 */
#include "fmp4/mp4_write_channel.h"

#include <algorithm>

#include "file_common/file_url.h"
#include "file_common/recording_end.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/dir.h"
#include "jcore/time/tick.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "platforms/api/clock.h"

JME_LOG_TAG("media.channels.fmp4.mp4_write_channel");

namespace jme {
namespace {

constexpr int32_t default_target_duration = 300;
// on_write ends the recording on this result of store, while other failures cost only the sample
// at hand.
constexpr int lost_disk = -6;

std::string dated_file_name() {
    // When the calendar gives nothing, the zeroed time yields the name "1900-01-00-00-00-00.mp4".
    const std::tm now = os::local_calendar(wall_clock_ms() / 1000).value_or(std::tm{});
    return format("%04d-%02d-%02d-%02d-%02d-%02d.mp4", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
                  now.tm_min, now.tm_sec);
}

void make_directory_for(std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    // A bare file name, or one directly under the root, has no directory to make.
    if (separator == std::string::npos || separator == 0) return;
    dir_make(std::string_view(path).substr(0, separator));
    path[separator] = '/';
}

// Looks at the units themselves and not at the sample's key flag, so a sample with parameter sets
// alone does not count as a place to start a file.
bool is_idr_picture(const media_sample& sample) {
    return sample.type().is("video", "h264/nal") && !h264_nal_units(sample.data()).find(h264_nal_idr).empty();
}

// A format block may come straight from a peer.

mp4_track* create_h264_track(mp4_file& file, byte_span block) {
    const auto video = video_h264_fmt::read(block);
    // The size must match exactly: a block with bytes left over is refused even when it can be
    // read. The null track then becomes a refusal in create_track.
    if (!video || block.size() != video_h264_fmt::size) return nullptr;
    return mp4_file_create_track(file, mp4_h264_config{.sps = {{video->sps}}, .pps = {{video->pps}}});
}

mp4_track* create_aac_track(mp4_file& file, byte_span block) {
    const auto audio = audio_aac_fmt::read(block);
    if (!audio || block.size() != audio_aac_fmt::size) return nullptr;
    return mp4_file_create_track(file, mp4_aac_config{{audio->dec_spec}});
}

/// The ADTS header in front of a frame, with its CRC when it has one.
size_t adts_header_size(byte_span frame) {
    jfmt_aac_adts_header header;
    // A header that is found further inside the data does not count, and the standard size is
    // taken instead.
    const bool starts_with_header = jfmt_audio_aac_adts_header_decode(frame, header) == 0 && header.header_start == 0;
    return starts_with_header ? header.header_length : aac_adts_header_size;
}

constexpr int track_refused = -2;

/// A disk that filled up may have taken only the last samples: what came before them plays.
bool still_plays(const std::string& path) {
    // Opening the file again shows whether its index can be read, and a parameter set or an AAC
    // configuration shows that it has a track to play.
    const mp4_file_ptr file = mp4_file_create(path, "rb");
    return file && (!file->h264.sps.empty() || !file->aac.empty());
}

int refuse_sample(const std::string& path, const char* reason, int result) {
    JME_ERR_FOR(path, "refuse_sample(%s) failed %s.", path.c_str(), reason);
    return result;
}

}  // namespace

int mp4_write_channel::on_create(const ctx_event&) {
    path_ = file_url_path(channel().src);
    if (path_.empty()) path_ = dated_file_name();
    make_directory_for(path_);
    if (is_list_path(path_)) {
        const int32_t target = media_params_get_int(channel().params, "target_duration", default_target_duration);
        // Multiplied in 64 bits, since a 32-bit product would overflow above 4294967 seconds. The
        // default of 300 gives 300000 ms.
        target_ms_ = uint64_t{1000} * static_cast<uint32_t>(target);
        archive_.emplace(path_, target, media_params_get_int(channel().params, "media_sequence"));
    }
    return 0;
}

void mp4_write_channel::on_destroy(const ctx_event&) {
    // The file goes first, because close_file adds the last segment to the list that is closed
    // next.
    if (file_) close_file();
    if (archive_) archive_->close();
}

int mp4_write_channel::on_write(media_istream& istream, const media_sample& sample, const ctx_event& event) {
    const bool video = sample.type().content == media_content::video;
    const bool idr = is_idr_picture(sample);
    // A picture that is no IDR cannot be decoded from the start of a file, so it is dropped and an
    // IDR is asked for. Sound passes this test and may open the file before any picture.
    if (!file_ && video && !idr) {
        request_idr(istream, event);
        return 0;
    }

    // The clock moves before the length is checked, so the length includes this sample. The input
    // is looked up again for store, because close_file empties inputs_ in between.
    if (file_) input_of(istream).clock.advance(sample.time_stamp);
    // A key picture that comes exactly at the target ends the segment; with a target of 0, one that comes later.
    const bool segment_is_due = segment_ && recorded_ms() >= std::max<uint64_t>(target_ms_, 1);
    // Closing before the sample is stored makes the IDR picture the first one of the next segment.
    // With a target of 300 s, a segment that reaches 300000 ms on another picture stays open until
    // an IDR comes.
    std::optional<media_params> finished = segment_is_due && idr ? close_file() : std::nullopt;

    // The file's maker says why, with the path.
    if (!file_ && !create_file()) return end("file.create.failed", event, -2);
    const int result = store(input_of(istream), sample, event);
    if (result == lost_disk) return end("file.write.failed", event, result);

    if (finished) announce(*finished, event);
    // Repeated for each picture that is no IDR while the segment is overdue, and sent only after
    // that picture has been stored.
    if (segment_is_due && video && !idr) request_idr(istream, event);
    return result;
}

int mp4_write_channel::end(const char* reason, const ctx_event& event, int result) {
    return end_recording(channel(), "mp4_write_channel::end", reason, event, result);
}

bool mp4_write_channel::create_file() {
    if (archive_) {
        segment_ = archive_->claim(wall_clock_ms() / 1000);
        if (!segment_) return false;
    }
    file_ = mp4_file_create(segment_ ? segment_->path : path_, "wb+");
    if (file_ && archive_) archive_->keep_room();
    if (file_) return true;
    // A claimed segment whose file did not open is given back, and segment_ is emptied so that it
    // does not pass for an open one.
    if (const auto unused = std::exchange(segment_, std::nullopt)) segment_archive::discard(*unused);
    return false;
}

std::optional<media_params> mp4_write_channel::close_file() {
    // Must be read before inputs_ is cleared, since the clocks are in there and an empty list
    // counts as 0 ms.
    const uint64_t duration_ms = recorded_ms();
    for (input& each : inputs_) {
        if (!each.video || !each.track) continue;
        mp4_track_recording& recording = each.track->recording;
        // Moved out while the track still exists: it belongs to the file, which is destroyed
        // below.
        leading_units_ = {.met_h264 = std::move(recording.met_h264), .held_units = std::move(recording.held_units)};
    }
    inputs_.clear();
    const std::string path = file_->name;
    const int result = mp4_file_destroy(std::move(file_));
    // A result of 0 is a complete file. A positive one is the system's error number, after which
    // the file may still play, and a negative one never counts as playable.
    const bool plays = result == 0 || (result > 0 && still_plays(path));
    const auto segment = std::exchange(segment_, std::nullopt);
    if (!plays && result > 0) {
        JME_ERR("mp4_write_channel::close_file(%s) removed the file, which the full disk left unreadable.",
                path.c_str());
        std::error_code ignored;
        std::filesystem::remove(os::to_path(path), ignored);
    }
    if (!segment) return std::nullopt;
    // A segment that got no track or no sample gives its claim back instead of entering the list.
    if (result == mp4_no_tracks || result == mp4_no_samples) segment_archive::discard(*segment);
    if (!plays) return std::nullopt;

    archive_->add(*segment, duration_ms);
    media_params notice;
    media_params_set_int(notice, "seg.duration", static_cast<int32_t>(duration_ms));
    media_params_set(notice, "seg.url", segment->path);
    return notice;
}

// Finds the stream by its address, or adds it on its first sample in the open file. The reference
// holds only until another input is added or close_file clears the list.
mp4_write_channel::input& mp4_write_channel::input_of(media_istream& istream) {
    const auto known = std::ranges::find_if(inputs_, [&](const input& each) { return each.stream.get() == &istream; });
    if (known != inputs_.end()) return *known;
    return inputs_.emplace_back(
        input{.stream = media_ref<media_istream>(&istream), .video = istream.type()->content == media_content::video});
}

/// Streams need not share a clock, so the time is that of one: the picture's, if there is any.
uint64_t mp4_write_channel::recorded_ms() const {
    // Pairs compare by their first member, so a picture input outranks a sound input however long
    // that has run: with sound at 12000 ms and pictures at 9000 ms, the answer is 9000.
    const auto rank = [](const input& each) { return std::pair(each.video, each.clock.elapsed_ms()); };
    return inputs_.empty() ? 0 : std::ranges::max_element(inputs_, {}, rank)->clock.elapsed_ms();
}

int mp4_write_channel::store(input& source, const media_sample& sample, const ctx_event& event) {
    // A type is refused once: the other tracks go on being recorded, and the page hears what is missing.
    const media_type& type = sample.type();
    // The format block is compared as well as the type, so a source that comes back with another
    // block gets a new try.
    if (source.refused && source.refused->first == type.text() &&
        std::ranges::equal(source.refused->second, type.format)) {
        return track_refused;
    }
    // on_write advances the clock only while a file is open, so the sample that opens one starts
    // its clock here.
    if (!source.clock.first_tick()) source.clock.advance(sample.time_stamp);
    if (const int result = source.track ? 0 : create_track(source, type); result != 0) {
        source.refused.emplace(type.text(), to_vector(type.format));
        media_params notice;
        media_params_set(notice, "track.type", type.text());
        if (media_channel_ctrl(channel(), "notify.track.refused", &channel(), &channel(), &notice, &event) != 0) {
            JME_ERR("mp4_write_channel::store(%s) failed when raise ctrl.notify.track.refused.", path_.c_str());
        }
        return result;
    }

    // The track holds the AAC configuration itself, so frames are stored without their ADTS
    // headers. A sample with nothing behind the header is skipped without an error.
    const size_t header_size = source.video ? 0 : adts_header_size(sample.data());
    if (sample.size() <= header_size) return 0;
    // Done before the write, so that new parameter sets are in force for the picture that came
    // with them.
    if (source.video) follow_parameter_sets(source, sample.type().format);
    const mp4_sample payload{sample.data().subspan(header_size), sample.is_key(), sample.time_stamp,
                             sample.composition_offset};
    if (const int result = mp4_file_write_sample(*source.track, payload); result != 0) {
        // The writer gives the system's error number when the disk, not the sample, is at fault.
        return refuse_sample(path_, "when mp4_file_write_sample()", result > 0 ? lost_disk : -5);
    }
    return 0;
}

/// A source whose encoder restarts may give new parameter sets in its format block alone.
void mp4_write_channel::follow_parameter_sets(input& source, byte_span block) {
    if (std::ranges::equal(block, source.format)) return;
    // Kept even when the block turns out to be unreadable, so that it is not parsed again for
    // every picture.
    source.format = to_vector(block);
    const auto video = video_h264_fmt::read(block);
    if (video) mp4_track_change_h264_config(*source.track, {.sps = {{video->sps}}, .pps = {{video->pps}}});
}

int mp4_write_channel::create_track(input& source, const media_type& type) {
    switch (type.content) {
        case media_content::video:
            if (type.sub != "h264/nal") return refuse_sample(path_, "with un support video type", -2);
            source.track = create_h264_track(*file_, type.format);
            // Remembered so that follow_parameter_sets sees no change on the first picture.
            source.format = to_vector(type.format);
            break;
        case media_content::audio:
            if (type.sub != "aac/adts") return refuse_sample(path_, "with un support audio type", -2);
            source.track = create_aac_track(*file_, type.format);
            break;
        default: return refuse_sample(path_, "with un support media type", -3);
    }
    if (!source.track) {
        // The file's maker has said why, with the file's name.
        JME_TRACE("refuse_sample(%s) failed when create track.", path_.c_str());
        return -2;
    }
    // The picture's track leads, and it alone takes over the units held back from the segment
    // before.
    source.track->main_track = source.video;
    if (source.video) carry_leading_units(*source.track);
    return 0;
}

/// Parameter sets and other units that came in front of the key picture that starts a segment belong to it.
void mp4_write_channel::carry_leading_units(mp4_track& track) {
    if (!leading_units_) return;
    track.recording.met_h264 = std::move(leading_units_->met_h264);
    track.recording.held_units = std::move(leading_units_->held_units);
    // Emptied after use, so a second picture track in the same file does not get them too.
    leading_units_.reset();
}

void mp4_write_channel::request_idr(media_istream& istream, const ctx_event& event) {
    const media_ref<media_ostream> feed = istream.ostream();
    // Without a feed there is nobody to ask, and nothing is sent. A request that fails is only
    // logged, as the next unsuitable picture asks again.
    if (feed && media_channel_ctrl(feed->channel(), "idr", &istream, feed.get(), nullptr, &event) != 0) {
        JME_ERR("mp4_write_channel::request_idr(%s) failed when raise ctrl.idr.", path_.c_str());
    }
}

void mp4_write_channel::announce(media_params& finished, const ctx_event& event) {
    if (media_channel_ctrl(channel(), "notify.finish.seg", &channel(), &channel(), &finished, &event) != 0) {
        JME_ERR("mp4_write_channel::announce(%s) failed when raise ctrl.notify.finish.seg.", path_.c_str());
    }
}

}  // namespace jme

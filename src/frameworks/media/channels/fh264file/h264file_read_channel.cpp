/*
 * Plays a raw H.264 byte stream in real time, from a file or from bytes that "sample_write"
 * controls bring. Creation reads the parameter sets from the stream's head and opens the output
 * before it starts a thread. Each pass of that thread fills the ring from the file, then sends the
 * units that are due, with a length in place of the start code. Pausing, stepping and speed
 * changes only alter the shared clock state (`base_tick_`, `base_stamp_`, `frames_since_base_`),
 * which the next pass reads.
 */
#include "fh264file/h264file_read_channel.h"

#include <algorithm>
#include <cmath>

#include "file_common/file_url.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/time/tick.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.fh264file.h264file_read_channel");

namespace jme {
namespace {

constexpr int32_t default_buffer_size = 0x80000;
constexpr int32_t default_fps = 25;
constexpr uint32_t pass_period_ms = 10;

int refuse_creation(const char* reason, int result) {
    JME_ERR("refuse_creation() %s.", reason);
    return result;
}

// A parameter set over the limit is passed over, and the search goes on to the next one of its
// kind.
bool fits_format_block(byte_span nal, const char* kind) {
    if (nal.size() <= video_h264_fmt::max_parameter_set) return true;
    JME_ERR("h264file_read_channel__get_config() failed with invalid %s-size[%zu].", kind, nal.size());
    return false;
}

// Rounds up to a multiple of 16, so 1080 becomes 1088 and 640 stays. The sum is 64 bits wide, so a
// side near the 32-bit maximum cannot overflow it.
int32_t whole_macroblocks(int32_t side) {
    return static_cast<int32_t>((int64_t{side} + 15) / 16 * 16);
}

bool is_picture(byte_span nal) {
    return h264_nal_type(nal) == h264_nal_slice || h264_nal_type(nal) == h264_nal_idr;
}

}  // namespace

int h264file_read_channel::on_create(const ctx_event& event) {
    const media_params& params = channel().params;
    const auto capacity =
        static_cast<size_t>(std::max(media_params_get_int(params, "buffer_size", default_buffer_size), 0));
    ring_ = annex_b_ring(capacity);

    byte_vector head;
    if (!channel().src.empty()) {
        // Both parameter sets must lie in this first tenth of the buffer, 52,428 bytes by default,
        // or creation fails.
        if (const int result = open_file(capacity / 10, head); result != 0) return result;
    } else if (const std::optional<std::string> header = media_params_get(params, "header")) {
        // These bytes serve only to find the parameter sets. They do not enter the ring, whose
        // data then comes through `sample_write`.
        head = to_vector(bytes_of(*header));
    } else {
        return refuse_creation("invalid param", -1);
    }
    std::optional<video_h264_fmt> format = get_config(head);
    if (!format) return refuse_creation("failed when h264file_read_channel__get_config()", -1);

    // The stream's own timing holds over what the page says, which holds over the default.
    const int32_t fps = media_params_get_int(params, "fps");
    // A frame time of 40,000 us gives 25 fps. The fraction is kept for pacing, while the format
    // block gets a whole number of at least 1: 29.97 is stated as 30.
    fps_ = frame_us_ > 0 ? 1e6 / frame_us_ : fps > 0 ? fps : default_fps;
    format->fps = static_cast<uint32_t>(std::max(std::lround(fps_), 1L));
    paused_ = media_params_get_int(params, "pause") != 0;
    start_tick_ = base_tick_ = tick_ms();

    const auto block = format->write();
    stream_ = media_ostream_create(channel(), {"video", "h264/nal", video_h264_fmt::size, *block}, nullptr, &event);
    if (!stream_) return refuse_creation("fail when media_ostream_create", -3);

    // Started last, since a pass uses the ring, the rate and the output set up above.
    const bool started = thread_.start(*this, pass_period_ms, [this](const ctx_event& pass) {
        read_file();
        read_data(pass);
        return true;
    });
    return started ? 0 : refuse_creation("failed when thread_create()", -1);
}

void h264file_read_channel::on_destroy(const ctx_event& event) {
    // The thread goes first, because its passes use the file and the stream released below.
    thread_.stop(event);
    file_.close();
    stream_ = nullptr;
}

int h264file_read_channel::open_file(size_t block_size, byte_vector& first_block) {
    const std::string path = file_url_path(channel().src);
    std::error_code ignored;
    // Opening a pipe can wait until a writer appears, which would hang creation. For a missing
    // path this is false, so the open below fails and its system error is logged.
    const bool could_block = std::filesystem::is_other(os::to_path(path), ignored);
    if (!could_block) file_ = os::file(path, os::open_mode::read);
    if (!file_) {
        JME_ERR("h264file_read_channel::open_file() failed when fopen(%s) ret syserr[%s].", path.c_str(),
                could_block ? "a pipe or a device" : sys_error_text().c_str());
        return -2;
    }
    block_.resize(block_size);
    // Reads at an explicit offset and leaves `file_offset_` alone, so `read_file` delivers these
    // bytes again as part of the stream. A failed read counts as an empty file.
    first_block = to_vector(std::span(block_).first(file_.read_at(0, block_).value_or(0)));
    return first_block.empty() ? refuse_creation("failed when fread()", -1) : 0;
}

/// From the first usable SPS and PPS.
std::optional<video_h264_fmt> h264file_read_channel::get_config(byte_span stream) {
    video_h264_fmt format;
    for (const jfmt_h264_nal& nal : jfmt_video_h264_nal_list_create(stream)) {
        const int type = h264_nal_type(nal.data);
        if (type == h264_nal_sps && format.sps.empty() && fits_format_block(nal.data, "sps")) {
            jfmt_h264_sps sps;
            if (jfmt_video_h264_decode_sps(nal.data, sps) != 0) {
                JME_ERR("h264file_read_channel__get_config() failed when jfmt_video_h264_decode_sps().");
                // `format.sps` is still empty, so a later SPS gets its chance.
                continue;
            }
            format.sps = to_vector(nal.data);
            frame_us_ = sps.frame_us;
            width_ = whole_macroblocks(sps.width);
            height_ = whole_macroblocks(sps.height);
        } else if (type == h264_nal_pps && format.pps.empty() && fits_format_block(nal.data, "pps")) {
            format.pps = to_vector(nal.data);
        }
        if (format.has_parameter_sets()) return format;
    }
    JME_ERR("h264file_read_channel__get_config() fail when get sps and pps.");
    return std::nullopt;
}

// Without a file this does nothing. Otherwise it reads until the ring is full or the file ends.
void h264file_read_channel::read_file() {
    while (file_ && ring_.room() > 0) {
        // Never asks for more than the ring has room for, as the ring takes a write whole or not
        // at all and the offset has already moved on.
        const auto block = std::span(block_).first(std::min(block_.size(), ring_.room()));
        const size_t count = file_.read_at(file_offset_, block).value_or(0);
        file_offset_ += count;
        ring_.write(block.first(count));
        if (count == 0) {
            // No start code follows the last unit, so the ring would hold it back without this. A
            // read error ends the stream the same way.
            ring_.finish();
            file_.close();
        }
    }
}

/// Units that are no pictures travel with the picture that follows them.
void h264file_read_channel::read_data(const ctx_event& event) {
    // Taken once, so a late pass sends all that was due by then and does not chase the clock.
    const uint64_t now = tick_ms();
    while (alive() && !paused_ && frame_is_due(now)) {
        const std::optional<byte_span> nal = ring_.take_nal();
        if (!nal) return;
        const auto sample = media_sample_create(stream_->type(), static_cast<int64_t>(h264_length_size + nal->size()));
        if (!sample) {
            JME_ERR("h264file_read_channel::read_data() failed when media_sample_create().");
            return;
        }
        // Copied at once, as the ring's view lasts only until its next write.
        span_writer(sample->data()).be32(static_cast<uint32_t>(nal->size())).put(*nal);
        // Each picture lasts a frame, whenever the pass that sends it comes; units that are no pictures get the stamp
        // of the picture that they come with.
        const uint64_t stamp =
            std::max(base_stamp_ + static_cast<uint64_t>(static_cast<double>(frames_since_base_) / frames_per_ms()),
                     next_stamp_);
        sample->time_stamp = static_cast<uint32_t>(stamp);

        sample->set_key(h264_nal_type(*nal) == h264_nal_idr);
        // A step lets out one unit, picture or not, and the loop then ends on `paused_`. This
        // comes before the counting below, since `pause` clears `frames_since_base_`.
        if (std::exchange(stepping_, false)) pause();
        if (is_picture(*nal)) {
            next_stamp_ = stamp + 1;
            ++frames_since_base_;
            ++frames_;
        }
        media_sample_write(*stream_, *sample, &event);  // a receiver that refuses it says why
    }
}

bool h264file_read_channel::frame_is_due(uint64_t now) const {
    // Gives 0 rather than a huge unsigned number when the base is later than `now`. At 0.04 frames
    // a millisecond the first picture is due at once and the second after 40 ms.
    const uint64_t elapsed = now - std::min(now, base_tick_);
    return static_cast<double>(frames_since_base_) <= static_cast<double>(elapsed) * frames_per_ms();
}

int h264file_read_channel::on_ctrl(const ctx_event& event) {
    if (event.sub == "sample_write") return sample_write(event.params);
    if (event.sub == "pause") {
        pause();
    } else if (event.sub == "play") {
        play(media_params_get_int(event.params, "flag"));
    } else if (event.sub == "speed") {
        set_speed(media_params_get_int(event.params, "value"));
    } else if (event.sub == "query" && event.params && fps_ > 0) {
        // The answer goes into the control's own parameters.
        query(*event.params);
    }
    return 0;
}

void h264file_read_channel::pause() {
    paused_ = true;
    frames_since_base_ = 0;
}

void h264file_read_channel::play(int32_t flag) {
    if (flag == -1) return;  // a raw stream cannot step back
    if (flag == 1) stepping_ = true;
    // Only leaving a pause moves the base, so "play" during playback does not disturb the timing.
    // A step asked for then pauses after the next unit.
    if (std::exchange(paused_, false)) rebase();
}

void h264file_read_channel::set_speed(int32_t speed) {
    speed_ = speed > 0 ? speed : normal_speed;
    // Frames already sent must not be measured at the new pace: after 10 s and 250 frames, going
    // from 0.04 to 0.08 a millisecond would make 800 due, and a burst would follow.
    rebase();
}

void h264file_read_channel::rebase() {
    base_tick_ = tick_ms();
    frames_since_base_ = 0;
    // Stamps resume at the real time since creation, so a pause shows as a gap: a last stamp of
    // 2000 and a resume at 5000 ms continue at 5000. They never fall behind what was already sent.
    base_stamp_ = std::max(base_tick_ - start_tick_, next_stamp_);
}

/// "attach.data" is the bytes themselves. A control can come from a peer, so it is never taken for an address.
int h264file_read_channel::sample_write(const media_params* params) {
    const std::string data = media_params_get(params, "attach.data").value_or("");
    const auto length = static_cast<uint32_t>(media_params_get_int(params, "attach.len"));
    // The length is cut to the bytes present; a negative one turns into a huge unsigned number and
    // so takes them all. On -1 none were stored, and the sender may try again.
    return ring_.write(bytes_of(std::string_view(data).substr(0, length))) ? 0 : -1;
}

void h264file_read_channel::query(media_params& answer) const {
    // Counts pauses too, unlike "passed_time", which is media time at normal speed: 50 pictures at
    // 25 fps make 2000 ms.
    media_params_set_int(answer, "duration", static_cast<int32_t>(tick_ms() - start_tick_));
    media_params_set_int(answer, "frame_counts", static_cast<int32_t>(frames_));
    media_params_set_int(answer, "frame_seq", static_cast<int32_t>(frames_));
    media_params_set_int(answer, "passed_time", static_cast<int32_t>(static_cast<double>(frames_) * 1000 / fps_));
    media_params_set_int(answer, "pause", paused_);
    media_params_set_int(answer, "speed", speed_);
    media_params_set_int(answer, "width", width_);
    media_params_set_int(answer, "height", height_);
}

}  // namespace jme

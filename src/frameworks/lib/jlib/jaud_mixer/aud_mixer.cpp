#include "jaud_mixer/aud_mixer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jaud_mixer.aud_mixer");

namespace jme {
namespace {

constexpr uint32_t mixer_bits = 16;
constexpr uint32_t mixer_rate = 16000;

/// The delay that a burst may leave in front of the speaker, and what is kept of a longer one; in frames.
constexpr size_t backlog_limit = 32;
constexpr size_t backlog_kept = 16;

/// Bounds the memory of a mixer from which nobody takes.
constexpr size_t backlog_ceiling = 256;

std::unique_ptr<wav_file> open_dump(std::string_view type, wav_format format) {
    static std::atomic<int32_t> dumps = 0;
    return wav_log_open(this_log_module.tag(), type, ++dumps, format);
}

}  // namespace

void aud_mixer_dump::write(byte_span frame, uint32_t time_stamp) {
    if (!first_stamp) first_stamp = time_stamp;
    if (file) wav_write(*file, frame, static_cast<uint32_t>(std::max(0, tick_diff(time_stamp, *first_stamp))));
}

aud_mixer::aud_mixer(wav_format format, uint32_t frame_samples)
    : format_(format), frame_bytes_(size_t{frame_samples} * format.frame_size()), dump_{open_dump("mixer", format)} {}

void aud_mixer::keep_newest(queue& line, size_t frames) const {
    for (; line.stamps.size() > frames; line.stamps.pop_front()) line.sound.consume(frame_bytes_);
}

bool aud_mixer::ready(bool waited_for_late) const {
    const auto whole = [](const queue& line) { return !line.stamps.empty(); };
    if (std::ranges::none_of(lines_, whole)) return false;
    return waited_for_late ||
           std::ranges::all_of(lines_, [&](const queue& line) { return whole(line) || !line.playing; });
}

void aud_mixer::mix(std::span<uint8_t> out, aud_mixer_frame& frame) {
    std::vector<int32_t>& sums = sums_;
    sums.assign(frame_bytes_ / sizeof(int16_t), 0);
    std::optional<uint32_t> stamp;
    for (queue& line : lines_) {
        line.playing = !line.stamps.empty();
        if (!line.playing) continue;
        if (line.stamps.size() > backlog_limit) {
            JME_WARN("aud_mixer_get_frame(%s) discard frames[%zu].", describe().c_str(),
                     line.stamps.size() - backlog_kept);
            keep_newest(line, backlog_kept);
        }
        byte_reader in(line.sound.data().first(frame_bytes_));
        for (int32_t& sum : sums) sum += static_cast<int16_t>(in.le16());
        if (!stamp) stamp = line.stamps.front();
        keep_newest(line, line.stamps.size() - 1);
    }
    span_writer to(out);
    for (const int32_t sum : sums) to.le16(static_cast<uint16_t>(std::clamp<int32_t>(sum, INT16_MIN, INT16_MAX)));
    frame = {frame_bytes_, stamp.value_or(0)};
    dump_.write(out.first(frame_bytes_), frame.time_stamp);
}

size_t aud_mixer::backlog() const {
    size_t most = 0;
    for (const queue& line : lines_) most = std::max(most, line.stamps.size());
    return most;
}

std::string aud_mixer::describe() const {
    return format("mixer[{%s, lines[%zu], frames[%zu]}]", destroyed_ ? "ADMX" : "admx", lines_.size(), backlog());
}

std::shared_ptr<aud_mixer> aud_mixer_create(uint32_t sample_bits, uint32_t sample_rate, uint32_t channels,
                                            uint32_t frame_samples) {
    const uint64_t samples = uint64_t{channels} * frame_samples;
    if (sample_bits != mixer_bits || sample_rate != mixer_rate || samples == 0 || samples > UINT32_MAX / mixer_bits) {
        JME_ERR(
            "aud_mixer_create(sample_bits[%u], sample_rate[%u], channels[%u], frame_samples[%u]) failed with invalid "
            "param.",
            sample_bits, sample_rate, channels, frame_samples);
        return nullptr;
    }
    return std::make_shared<aud_mixer>(wav_format{channels, sample_rate, sample_bits}, frame_samples);
}

aud_mixer_result aud_mixer_destroy(aud_mixer& mixer) {
    std::unique_lock held(mixer.mutex_);
    if (mixer.destroyed_) {
        JME_ERR("aud_mixer_destroy(%s) failed with invalid param.", mixer.describe().c_str());
        return aud_mixer_invalid;
    }
    mixer.destroyed_ = true;
    for (aud_mixer::queue& line : mixer.lines_) line = {};  // the lines themselves leave with their owners
    mixer.dump_ = {};
    mixer.changed_.notify_all();
    mixer.changed_.wait(held, [&] { return mixer.takers_ == 0; });
    return aud_mixer_ok;
}

aud_mixer_result aud_mixer_get_frame(aud_mixer& mixer, uint32_t time_wait, std::span<uint8_t> buffer,
                                     aud_mixer_frame& frame) {
    std::unique_lock held(mixer.mutex_);
    frame.data_size = 0;
    if (mixer.destroyed_ || buffer.size() < mixer.frame_bytes_) {
        JME_ERR("aud_mixer_get_frame(%s, buf_size[%zu]) failed with invalid param.", mixer.describe().c_str(),
                buffer.size());
        return aud_mixer_invalid;
    }

    // A line that played in the last frame and is late gets up to two frames' time before the others go on without
    // it, as a lone line would: the speaker holds about that much, and a line left out has a hole in its sound.
    const auto late_wait = 2 * std::chrono::milliseconds(mixer.frame_bytes_ / mixer.format_.frame_size() * 1000 /
                                                         mixer.format_.sample_rate);
    const auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(time_wait);
    ++mixer.takers_;
    std::optional<std::chrono::steady_clock::time_point> late_until;
    while (!mixer.destroyed_) {
        const auto now = std::chrono::steady_clock::now();
        const bool some = mixer.ready(true);
        if (some && ((late_until && now >= *late_until) || mixer.ready(false))) break;
        if (!some && now >= deadline) break;
        if (some && !late_until) late_until = now + late_wait;
        mixer.changed_.wait_until(held, some ? *late_until : deadline);
    }
    --mixer.takers_;
    if (mixer.destroyed_) {
        JME_TRACE("aud_mixer_get_frame(%s) mixer be detroyed.", mixer.describe().c_str());  // closed on purpose
        mixer.changed_.notify_all();
        return aud_mixer_destroyed;
    }
    if (!mixer.ready(true)) return aud_mixer_ok;
    mixer.mix(buffer, frame);
    return aud_mixer_ok;
}

std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer) {
    const std::scoped_lock held(mixer->mutex_);
    if (mixer->destroyed_) {
        JME_ERR("aud_mixer_line_create(%s) failed with invalid param.", mixer->describe().c_str());
        return nullptr;
    }
    const auto queue = mixer->lines_.emplace(mixer->lines_.end());
    return std::unique_ptr<aud_mixer_line>(new aud_mixer_line(std::move(mixer), queue));
}

aud_mixer_line::~aud_mixer_line() {
    const std::scoped_lock held(mixer_->mutex_);
    mixer_->lines_.erase(queue_);
    mixer_->changed_.notify_all();  // a taker that waited for this line's next frame need not
}

aud_mixer_result aud_mixer_line_add_data(aud_mixer_line& line, uint32_t time_stamp, wav_format format, byte_span data) {
    aud_mixer& mixer = *line.mixer_;
    const std::scoped_lock held(mixer.mutex_);
    if (mixer.destroyed_ || data.size() % mixer.format_.frame_size() != 0) {
        JME_ERR("aud_mixer_line_add_data(%s, data_size[%zu]) failed with invalid param.", mixer.describe().c_str(),
                data.size());
        return aud_mixer_invalid;
    }

    aud_mixer::queue& queue = *line.queue_;
    queue.sound.append(data);
    const size_t frame_bytes = mixer.frame_bytes_;
    const size_t queued = queue.stamps.size();
    while (queue.stamps.size() < queue.sound.size() / frame_bytes) {
        const byte_span frame = queue.sound.data().subspan(queue.stamps.size() * frame_bytes, frame_bytes);
        if (!queue.dump.first_stamp) queue.dump.file = open_dump("line", format);
        queue.dump.write(frame, time_stamp);
        queue.stamps.push_back(time_stamp);
    }
    if (queue.stamps.size() != queued) mixer.changed_.notify_all();
    mixer.keep_newest(queue, backlog_ceiling);
    return aud_mixer_ok;
}

}  // namespace jme

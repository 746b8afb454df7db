#include "jaud_mixer/aud_mixer.h"

#include <algorithm>
#include <atomic>
#include <chrono>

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

void aud_mixer::keep_newest(size_t frames) {
    for (; stamps_.size() > frames; stamps_.pop_front()) sound_.consume(frame_bytes_);
}

std::string aud_mixer::describe() const {
    return format("mixer[{%s, lines[%zu], frames[%zu]}]", destroyed_ ? "ADMX" : "admx", lines_, stamps_.size());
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
    mixer.sound_ = {};
    mixer.stamps_.clear();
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

    ++mixer.takers_;
    mixer.changed_.wait_for(held, 2 * std::chrono::milliseconds(time_wait),
                            [&] { return mixer.destroyed_ || !mixer.stamps_.empty(); });
    --mixer.takers_;
    if (mixer.destroyed_) {
        JME_TRACE("aud_mixer_get_frame(%s) mixer be detroyed.", mixer.describe().c_str());  // closed on purpose
        mixer.changed_.notify_all();
        return aud_mixer_destroyed;
    }
    if (mixer.stamps_.empty()) return aud_mixer_ok;

    if (mixer.stamps_.size() > backlog_limit) {
        JME_WARN("aud_mixer_get_frame(%s, time_wait[%u]) discard frames[%zu].", mixer.describe().c_str(), time_wait,
                 mixer.stamps_.size() - backlog_kept);
        mixer.keep_newest(backlog_kept);
    }
    std::ranges::copy(mixer.sound_.data().first(mixer.frame_bytes_), buffer.begin());
    frame = {mixer.frame_bytes_, mixer.stamps_.front()};
    mixer.keep_newest(mixer.stamps_.size() - 1);
    return aud_mixer_ok;
}

std::unique_ptr<aud_mixer_line> aud_mixer_line_create(std::shared_ptr<aud_mixer> mixer) {
    const std::scoped_lock held(mixer->mutex_);
    if (mixer->destroyed_) {
        JME_ERR("aud_mixer_line_create(%s) failed with invalid param.", mixer->describe().c_str());
        return nullptr;
    }
    ++mixer->lines_;
    return std::unique_ptr<aud_mixer_line>(new aud_mixer_line(std::move(mixer)));
}

aud_mixer_line::~aud_mixer_line() {
    const std::scoped_lock held(mixer_->mutex_);
    --mixer_->lines_;
}

aud_mixer_result aud_mixer_line_add_data(aud_mixer_line& line, uint32_t time_stamp, wav_format format, byte_span data) {
    aud_mixer& mixer = *line.mixer_;
    const std::scoped_lock held(mixer.mutex_);
    if (mixer.destroyed_ || data.size() % mixer.format_.frame_size() != 0) {
        JME_ERR("aud_mixer_line_add_data(%s, data_size[%zu]) failed with invalid param.", mixer.describe().c_str(),
                data.size());
        return aud_mixer_invalid;
    }

    mixer.sound_.append(data);
    const size_t frame_bytes = mixer.frame_bytes_;
    while (mixer.stamps_.size() < mixer.sound_.size() / frame_bytes) {
        const byte_span frame = mixer.sound_.data().subspan(mixer.stamps_.size() * frame_bytes, frame_bytes);
        if (!line.dump_.first_stamp) line.dump_.file = open_dump("line", format);
        line.dump_.write(frame, time_stamp);
        mixer.dump_.write(frame, time_stamp);
        mixer.stamps_.push_back(time_stamp);
        mixer.changed_.notify_one();
    }
    mixer.keep_newest(backlog_ceiling);
    return aud_mixer_ok;
}

}  // namespace jme

// For audio back ends that move the samples themselves: the queue of lent buffers, and a volume applied in software.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platforms/api/audio.h"

namespace jme::os {

class software_audio_stream : public audio_stream {
public:
    int submit(size_t buffer) override {
        const std::scoped_lock held(mutex_);
        lent_.push_back(buffer);
        return 0;
    }

    int get_volume(uint32_t& volume) override {
        volume = volume_;
        return 0;
    }

    int set_volume(uint32_t volume) override {
        volume_ = captures() ? std::min(volume, full_volume) : volume;
        return 0;
    }

protected:
    software_audio_stream(audio_direction direction, audio_request request)
        : direction_(direction),
          request_(std::move(request)),
          volume_(captures() ? full_volume : full_volume << 16 | full_volume) {
        lent_.reserve(request_.buffers.size());
    }

    bool captures() const { return direction_ == audio_direction::capture; }
    uint32_t sample_rate() const { return request_.sample_rate; }
    size_t frame_samples() const { return request_.buffers.front().size(); }

    std::optional<size_t> oldest_buffer() {
        const std::scoped_lock held(mutex_);
        return lent_.empty() ? std::nullopt : std::optional(lent_.front());
    }

    /// For the device's thread: stores recorded `samples` in the lent buffers, or fills them from those. Without a
    /// buffer, recorded sound is lost and silence is played.
    void transfer(std::span<int16_t> samples) {
        for (std::optional<size_t> buffer; !samples.empty() && (buffer = oldest_buffer());) {
            const std::span<int16_t> rest = request_.buffers[*buffer].subspan(position_);
            const size_t count = std::min(rest.size(), samples.size());
            captures() ? attenuate(samples.first(count), rest) : attenuate(rest.first(count), samples);
            samples = samples.subspan(count);
            position_ += count;
            if (count == rest.size()) give_back(*buffer);
        }
        if (!captures()) std::ranges::fill(samples, int16_t{0});
    }

private:
    static constexpr uint32_t full_volume = 0xffff;

    /// One channel plays for both sides of a speaker.
    void attenuate(std::span<const int16_t> from, std::span<int16_t> to) const {
        const uint32_t volume = volume_;
        const auto level = static_cast<int32_t>(captures() ? volume : ((volume & full_volume) + (volume >> 16)) / 2);
        std::ranges::transform(from, to.begin(), [level](int16_t sample) {
            return static_cast<int16_t>(sample * level / int32_t{full_volume});
        });
    }

    void give_back(size_t buffer) {
        position_ = 0;
        {
            const std::scoped_lock held(mutex_);
            lent_.erase(lent_.begin());
        }
        request_.on_done(buffer);
    }

    const audio_direction direction_;
    const audio_request request_;
    std::atomic<uint32_t> volume_;
    std::mutex mutex_;
    std::vector<size_t> lent_;
    size_t position_ = 0;  ///< in the oldest buffer
};

}  // namespace jme::os

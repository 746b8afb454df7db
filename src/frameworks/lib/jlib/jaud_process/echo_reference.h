// Pairs the speaker's frames with the microphone's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace jme {

/// An echo can only be cancelled when its reference comes first. So each captured frame takes the oldest frame that was
/// handed to the speaker and not yet taken, or silence, and frames do not pile up while the microphone is not running.
class echo_reference {
public:
    explicit echo_reference(size_t frame_samples) : silence_(frame_samples), ring_(capacity, silence_) {}

    void add(std::span<const int16_t> frame) {
        if (count_ == capacity) {
            count_ = 0;
            capturing_ = false;
        }
        if (capturing_) std::ranges::copy(frame, ring_[(oldest_ + count_++) % capacity].begin());
    }

    /// Valid until the next `add`.
    std::span<const int16_t> take() {
        capturing_ = true;
        if (count_ == 0) return silence_;
        const std::span<const int16_t> frame = ring_[oldest_];
        oldest_ = (oldest_ + 1) % capacity;
        --count_;
        return frame;
    }

private:
    /// More than a speaker is handed at once.
    static constexpr size_t capacity = 8;

    const std::vector<int16_t> silence_;
    std::vector<std::vector<int16_t>> ring_;
    size_t oldest_ = 0;
    size_t count_ = 0;
    bool capturing_ = false;
};

}  // namespace jme

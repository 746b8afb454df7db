// Limits a frame rate by counting frames in windows of about a second, so that an uneven source still gets its share.
#pragma once

#include <cstdint>
#include <optional>

namespace jme {

/// Has no clock or lock: its owner asks with the tick. The first frame always passes.
class frame_gate {
public:
    /// Lets every frame pass.
    frame_gate() = default;

    /// For a camera, which may run two frames ahead so that one at the very rate loses none to jitter.
    static frame_gate for_capture(int32_t fps) { return {fps, 2}; }

    /// For drawing, which never exceeds the rate.
    static frame_gate for_drawing(int32_t fps) { return {fps, 0}; }

    bool pass(uint32_t now) {
        const uint32_t elapsed = window_start_ ? now - *window_start_ : UINT32_MAX;
        if (passed_ >= lead_ && (passed_ + 1 - lead_) * interval_ms_ > elapsed) return false;
        ++passed_;
        if (elapsed >= window_ms) {
            window_start_ = now;
            passed_ = 0;
        }
        return true;
    }

private:
    static constexpr uint32_t window_ms = 1000;

    frame_gate(int32_t fps, uint32_t lead) : interval_ms_(window_ms / fps), lead_(lead) {}

    uint32_t interval_ms_ = 0;
    uint32_t lead_ = 0;
    uint32_t passed_ = 0;
    std::optional<uint32_t> window_start_;
};

}  // namespace jme

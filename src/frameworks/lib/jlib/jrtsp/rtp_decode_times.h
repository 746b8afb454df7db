// Decoding times for the pictures of a received H.264 track, whose RTP stamps say when each picture shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace jme {

/// Pictures arrive in decoding order, and with B pictures the times at which they show step back. This gives them
/// decoding times that rise: the display times themselves, in display order and `depth` pictures late, where `depth` is
/// the most pictures that come before one in decoding order and show after it. With depth 2 the tenth picture to
/// arrive decodes when the eighth to show shows, the least delay by which every picture decodes before it shows. A
/// stream without B pictures has depth 0, and each picture decodes when it shows. The sequence parameter set may
/// declare the depth; otherwise the pictures teach it. Decoding times rise even where the depth is wrong. One owner.
class rtp_decode_times {
public:
    static constexpr size_t max_depth = 16;

    /// What the sequence parameter set says: the depth, if it says it, and the frame time in milliseconds, or 0.
    void set_declared(std::optional<int32_t> depth, int32_t frame_ms);

    /// For the next picture, given when it shows in the sender's own milliseconds: how long after its decoding time.
    int32_t composition_offset(int64_t shown, bool key);

private:
    /// The stream cannot be reordered so far that a picture shows before its last key picture, nor a key picture before
    /// one that came earlier: the sender's clock has jumped back.
    bool starts_over(int64_t shown, bool key) const;
    void learn_depth(int64_t shown);
    void add_pending(int64_t shown);
    int64_t next_decode_time(int64_t shown);

    std::optional<size_t> declared_;
    size_t depth_ = 0;
    int64_t step_ = 1;  ///< between the decoding times that precede any display time

    std::array<int64_t, max_depth> recent_{};  ///< display times of the latest pictures, round and round
    size_t recent_count_ = 0;
    size_t recent_next_ = 0;

    std::array<int64_t, max_depth + 1> pending_{};  ///< display times not yet taken as a decoding time, in order
    size_t pending_count_ = 0;

    std::optional<int64_t> last_decode_;
    std::optional<int64_t> key_shown_;
};

}  // namespace jme

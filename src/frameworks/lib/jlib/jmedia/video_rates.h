// The bit rates that a sender may ask of the video source that feeds it, and the asking. Every sender that adapts its
// rate goes through here, so that each tells its source the same start and keeps to the same bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "jmedia/params.h"

namespace jme {

class media_istream;
struct ctx_event;

/// In kbit/s.
struct video_rates {
    int32_t min_kbps = 0;
    int32_t max_kbps = 0;
    int32_t init_kbps = 0;

    /// Not `std::clamp`: a channel's own limits may be the wrong way round, and then the maximum holds.
    int32_t limit(int32_t kbps) const { return std::min(std::max(kbps, min_kbps), max_kbps); }

    bool operator==(const video_rates&) const = default;
};

/// What a plug-in gives a channel that states none.
inline constexpr video_rates default_video_rates{.min_kbps = 64, .max_kbps = 1024, .init_kbps = 300};

/// "min_kbps", "max_kbps" and "init_kbps" under `prefix` ("video" for a channel's own); each that is 0 or missing
/// keeps the value of `rates`.
video_rates read_video_rates(const media_params& params, std::string_view prefix, video_rates rates);

/// A plug-in's own rates, from "video." and then "<plugin>.video." of its parameters: the minimum no more than the
/// maximum, and the start between them.
video_rates read_plugin_video_rates(const media_params& params, std::string_view plugin,
                                    video_rates defaults = default_video_rates);

/// What one sender has asked of its source. Used under its channel's lock.
class video_rate_steer {
public:
    explicit video_rate_steer(video_rates rates = default_video_rates) : rates_(rates) {}

    const video_rates& rates() const { return rates_; }

    /// The start rate within the bounds, once, for when the stream starts; nothing once a rate has been asked.
    std::optional<int32_t> start();

    /// `kbps` within the bounds; nothing when that is what was asked last.
    std::optional<int32_t> follow(int32_t kbps);

    /// Whether `kbps`, as a text or a number in "kbps", holds a rate; with it the rate to ask instead, which replaces
    /// the one in `params`. False, and `params` as they were, when there is nothing new to ask.
    bool follow(media_params& params);

    /// The last rate asked, or 0.
    int32_t asked() const { return asked_; }

private:
    video_rates rates_;
    int32_t asked_ = 0;
};

/// Asks the source of `istream` for `kbps` with the control "mbw". 0 also when nothing feeds the stream.
int ask_video_rate(media_istream& istream, int32_t kbps, const ctx_event& event);

}  // namespace jme

/*
 * Reads a sender's rate bounds from parameters and turns wishes for a rate into requests to the
 * video source. The steer remembers the last rate asked, so a wish that comes to the same rate
 * after limiting is dropped.
 */
#include "jmedia/video_rates.h"

#include <algorithm>
#include <string>

#include "jmedia/channel.h"

namespace jme {

video_rates read_video_rates(const media_params& params, std::string_view prefix, video_rates rates) {
    for (const auto& [name, rate] : {std::pair("min_kbps", &rates.min_kbps), std::pair("max_kbps", &rates.max_kbps),
                                     std::pair("init_kbps", &rates.init_kbps)}) {
        const std::string key = std::string(prefix) + '.' + name;
        if (const int32_t given = media_params_get_int(params, key); given != 0) *rate = given;
    }
    return rates;
}

video_rates read_plugin_video_rates(const media_params& params, std::string_view plugin, video_rates defaults) {
    // The inner call runs first, so the plug-in's own values override the general ones. With a
    // maximum of 500 and a minimum of 800, the minimum drops to 500, and a start of 300 is then
    // raised to 500.
    video_rates rates =
        read_video_rates(params, std::string(plugin) + ".video", read_video_rates(params, "video", defaults));
    rates.min_kbps = std::min(rates.min_kbps, rates.max_kbps);
    rates.init_kbps = rates.limit(rates.init_kbps);
    return rates;
}

std::optional<int32_t> video_rate_steer::start() {
    if (asked_ != 0) return std::nullopt;
    asked_ = rates_.limit(rates_.init_kbps);
    return asked_;
}

std::optional<int32_t> video_rate_steer::follow(int32_t kbps) {
    const int32_t rate = rates_.limit(kbps);
    // Compares after limiting: with bounds of 64 and 1024, a wish for 2000 asks for 1024, and a
    // following 5000 asks for nothing.
    if (std::exchange(asked_, rate) == rate) return std::nullopt;
    return rate;
}

bool video_rate_steer::follow(media_params& params) {
    if (!media_params_get(params, "kbps")) return false;
    const std::optional<int32_t> rate = follow(media_params_get_int(params, "kbps"));
    if (!rate) return false;
    while (media_params_get(params, "kbps")) media_params_set(params, "kbps", {});
    // No "kbps" entry is left at this point, so the limited number becomes the only one, whether a
    // text or a number came in.
    media_params_set_int(params, "kbps", *rate);
    return true;
}

int ask_video_rate(media_istream& istream, int32_t kbps, const ctx_event& event) {
    media_params params;
    media_params_set_int(params, "kbps", kbps);
    return media_istream_ctrl_source(istream, "mbw", &params, &event);
}

}  // namespace jme

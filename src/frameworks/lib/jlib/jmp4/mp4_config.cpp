/*
 * Tells parameter sets apart by the id in their own header and so keeps one set for each id, with
 * the newest last.
 */
#include "jmp4/mp4_config.h"

#include <algorithm>

#include "jmedia_format/video_h264.h"

namespace jme {

std::optional<uint32_t> mp4_param_set_id(byte_span set) {
    const int type = h264_nal_type(set);
    if (type == h264_nal_sps) {
        jfmt_h264_sps sps;
        if (jfmt_video_h264_decode_sps(set, sps) == 0) return sps.id;
    } else if (uint32_t id = 0; type == h264_nal_pps && jfmt_video_h264_read_ue(set, id) == 0) {
        return id;
    }
    return std::nullopt;
}

void mp4_meet_param_set(std::vector<mp4_param_set>& sets, mp4_param_set set) {
    if (const std::optional<uint32_t> id = mp4_param_set_id(set.data)) {
        // An SPS and a PPS may both have id 0, so the two kinds need separate lists. A known set
        // without a readable id never matches here and stays.
        std::erase_if(sets, [&](const mp4_param_set& known) { return mp4_param_set_id(known.data) == id; });
    } else {
        std::erase_if(sets, [&](const mp4_param_set& known) { return known.data == set.data; });
    }
    sets.push_back(std::move(set));
}

void mp4_keep_latest_sets(mp4_h264_config& config) {
    for (std::vector<mp4_param_set>* sets : {&config.sps, &config.pps}) {
        std::vector<mp4_param_set> kept;
        // Ids 0, 1, 0 become 1, 0: the later 0 replaces the first and goes to the end.
        for (mp4_param_set& set : *sets) mp4_meet_param_set(kept, std::move(set));
        *sets = std::move(kept);
    }
}

}  // namespace jme

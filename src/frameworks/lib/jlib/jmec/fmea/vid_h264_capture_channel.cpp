/*
 * Rewrites packs of H.264 into samples in which a length precedes each unit, however the units
 * were delimited before. `begin` gathers the parameter sets that the format needs and opens the
 * channel with them; until it has both, it asks the user for a key frame. Control events from the
 * graph go the other way, through `ask_user` to the user's event callback.
 */
#include <algorithm>

#include "jmec/fmea/_fmea.h"
#include "jmec/mec_chl.h"
#include "jmedia_format/video_h264.h"

namespace jme {
namespace {

std::vector<jfmt_h264_nal> units_of(byte_span data) {
    // The first bytes decide for the whole pack, so a pack must keep to one way of delimiting its
    // units.
    const bool is_annex_b = text_of(data).starts_with(text_of(h264_start_code));
    return is_annex_b ? jfmt_video_h264_nal_list_create(data) : jfmt_video_h264_nal_list_create2(data);
}

bool fits(byte_span parameter_set) {
    return !parameter_set.empty() && parameter_set.size() <= video_h264_fmt::max_parameter_set;
}

}  // namespace

int vid_h264_capture_channel::begin(const mec_pack& pack, const ctx_event& event) {
    const mec_format& given = pack.format;
    // Giving one set commits the caller to both: an SPS without a PPS fails here, and the data is
    // not searched.
    if (!given.sps.empty() || !given.pps.empty()) {
        if (!fits(given.sps) || !fits(given.pps)) return fail(pack, "failed with invalid h264.sps|pps.");
        format_.sps = to_vector(given.sps);
        format_.pps = to_vector(given.pps);
    } else {
        for (const jfmt_h264_nal& unit : units_of(pack.data)) {
            // Also keeps empty units away from the type checks below. When a set occurs twice, the
            // later one wins.
            if (!fits(unit.data)) continue;
            if (h264_nal_type(unit.data) == h264_nal_sps) format_.sps = to_vector(unit.data);
            if (h264_nal_type(unit.data) == h264_nal_pps) format_.pps = to_vector(unit.data);
        }
    }
    // The pack counts as accepted although nothing was opened. A set found so far stays in
    // `format_`, so the other may come in a later pack.
    if (!format_.has_parameter_sets()) {
        ask_user("idr", nullptr, event);
        return 0;
    }
    format_.width = static_cast<uint32_t>(given.width);
    format_.height = static_cast<uint32_t>(given.height);
    return open(*format_.write(), pack, event);
}

media_ref<media_sample> vid_h264_capture_channel::make_sample(const media_type_ref& type, const mec_pack& pack) {
    const std::vector<jfmt_h264_nal> units = units_of(pack.data);
    int64_t size = 0;
    // Must add up to exactly what the writer below puts out: units of 10 and 20 bytes, each behind
    // a 4-byte length, make 38.
    for (const jfmt_h264_nal& unit : units) size += static_cast<int64_t>(h264_length_size + unit.data.size());
    media_ref<media_sample> sample = media_sample_create(type, size);
    if (!sample) return nullptr;

    span_writer out(sample->data());
    bool is_key = pack.flags[0] & mec_key_frame;
    for (const jfmt_h264_nal& unit : units) {
        out.be32(static_cast<uint32_t>(unit.data.size())).put(unit.data);
        // An IDR unit makes the sample a key frame even when the user did not flag the pack.
        is_key = is_key || h264_nal_type(unit.data) == h264_nal_idr;
    }
    sample->set_key(is_key);
    return sample;
}

int vid_h264_capture_channel::on_ctrl(const ctx_event& event) {
    if (event.sub == "idr") {
        // Any other control, or an "mbw" without "kbps", is passed over and still answered with 0.
        ask_user(event.sub, nullptr, event);
    } else if (const auto kbps = event.sub == "mbw" ? media_params_get(event.params, "kbps") : std::nullopt) {
        json_ptr data = json_create_object();
        json_create_string(data.get(), "kbps", *kbps);
        ask_user(event.sub, std::move(data), event);
    }
    return 0;
}

void vid_h264_capture_channel::ask_user(std::string_view control, json_ptr data, const ctx_event& event) {
    const media_event_gap gap(event);
    mec_raise_event(*chl_, "ctrl", control, std::move(data));
}

}  // namespace jme

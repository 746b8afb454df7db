// Adding tracks and samples to a recording.
#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/video_h264.h"
#include "jmp4/mp4_data.h"
#include "jmp4/mp4_lib.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_lib");

namespace jme {
namespace {

// What "avcC" and "esds" can express.
constexpr size_t max_sps_count = 31;
constexpr size_t max_pps_count = 255;
constexpr size_t min_sps_size = 4;
constexpr uint8_t max_frequency_index = 11;

mp4_track* refuse_track(const mp4_file& file, const char* reason) {
    JME_ERR("mp4_file_create_track(file[%s]) failed %s.", file.name.c_str(), reason);
    return nullptr;
}

mp4_track* add_track(mp4_file& file, mp4_track_recording recording) {
    if (!file.writable) return refuse_track(file, "with invalid param");
    return &file.tracks.emplace_back(mp4_track{.file = file, .recording = std::move(recording)});
}

bool can_store(const std::vector<mp4_param_set>& sets, size_t max_count, size_t min_size) {
    const auto fits = [&](const mp4_param_set& set) {
        return set.data.size() >= min_size && set.data.size() <= UINT16_MAX;
    };
    return !sets.empty() && sets.size() <= max_count && std::ranges::all_of(sets, fits);
}

/// Fills in the picture size of each SPS. False for sets that "avcC" cannot hold or that do not decode.
bool complete(mp4_h264_config& config) {
    mp4_keep_latest_sets(config);
    if (!can_store(config.sps, max_sps_count, min_sps_size) || !can_store(config.pps, max_pps_count, 1)) return false;
    for (mp4_param_set& set : config.sps) {
        jfmt_h264_sps sps;
        if (jfmt_video_h264_decode_sps(set.data, sps) != 0) return false;
        set.width = sps.width;
        set.height = sps.height;
    }
    return true;
}

const mp4_h264_config& sets_in_use(const mp4_track_recording& recording) {
    return recording.h264_changes.empty() ? recording.h264 : recording.h264_changes.back().config;
}

bool same_sets(const mp4_h264_config& a, const mp4_h264_config& b) {
    const auto same = [](const mp4_param_set& x, const mp4_param_set& y) { return x.data == y.data; };
    return std::ranges::equal(a.sps, b.sps, same) && std::ranges::equal(a.pps, b.pps, same);
}

constexpr int depth_parameter_set = 16;
constexpr size_t most_sets = 8;
constexpr size_t max_held_size = 64 << 10;

bool is_slice(int type) {
    return type >= h264_nal_slice && type <= h264_nal_idr;
}

bool is_parameter_set(int type) {
    return type == h264_nal_sps || type == h264_nal_pps || type == depth_parameter_set;
}

void meet(std::vector<mp4_param_set>& sets, byte_span nal) {
    mp4_meet_param_set(sets, {to_vector(nal)});
    if (sets.size() > most_sets) sets.erase(sets.begin());
}

void put_unit(byte_vector& to, byte_span nal) {
    byte_writer(to).be32(static_cast<uint32_t>(nal.size())).put(nal);
}

/// Sets met since the picture before, when other than those known, describe the pictures from the next key picture
/// on. A lone SPS or PPS replaces only its own kind.
void follow_met_sets(mp4_track& track) {
    mp4_track_recording& recording = track.recording;
    mp4_h264_config met = std::exchange(recording.met_h264, {});
    if (met.sps.empty() && met.pps.empty()) return;
    const mp4_h264_config& known = recording.next_h264 ? *recording.next_h264 : sets_in_use(recording);
    if (met.sps.empty()) met.sps = known.sps;
    if (met.pps.empty()) met.pps = known.pps;
    if (same_sets(met, known)) return;
    if (!mp4_track_change_h264_config(track, std::move(met))) {
        JME_WARN("mp4_file_write_sample(file[%s]) failed with unusable sps/pps, kept those before.",
                 track.file.name.c_str());
    }
}

/// The picture of a sample without its parameter sets, which live in the head. Players and raw streams send the sets
/// and other units in samples of their own, and a delimiter or SEI may stand in front of them: so the sets are met
/// anywhere before the first slice, and other units that come without a picture lead the next one. Empty while no
/// picture has come. Copies only where units must be joined or a set cut out from between them.
byte_span take_parameter_sets(mp4_track& track, byte_span sample) {
    mp4_track_recording& recording = track.recording;
    size_t sets_end = 0;  // past the last set in front of the picture
    std::optional<size_t> picture_at;
    bool kept_in_front = false, cut_between = false;
    for (const byte_span nal : h264_nal_units(sample)) {
        const int type = h264_nal_type(nal);
        const size_t unit_at = static_cast<size_t>(nal.data() - sample.data()) - h264_length_size;
        if (is_slice(type)) {
            picture_at = unit_at;
            break;
        }
        if (!is_parameter_set(type)) {
            kept_in_front = true;
            continue;
        }
        if (type == h264_nal_sps) meet(recording.met_h264.sps, nal);
        if (type == h264_nal_pps) meet(recording.met_h264.pps, nal);
        cut_between |= kept_in_front;
        sets_end = unit_at + h264_length_size + nal.size();
    }

    byte_vector& held = recording.held_units;
    const auto hold_units_of = [&](byte_span part, byte_vector& to) {
        for (const byte_span nal : h264_nal_units(part)) {
            if (is_parameter_set(h264_nal_type(nal))) continue;
            if (&to == &held && held.size() + h264_length_size + nal.size() > max_held_size) held.clear();
            put_unit(to, nal);
        }
    };
    if (!picture_at) {
        hold_units_of(sample, held);
        return {};
    }
    follow_met_sets(track);
    if (held.empty() && !cut_between) return sample.subspan(sets_end);

    byte_vector& joined = recording.assembled;
    joined.swap(held);
    held.clear();
    hold_units_of(sample.first(*picture_at), joined);
    byte_writer(joined).put(sample.subspan(*picture_at));
    return joined;
}

/// A key picture after new parameter sets starts a sample description of its own, unless it is the first picture.
void describe_from_here(mp4_track_recording& recording) {
    if (!recording.next_h264) return;
    mp4_h264_config config = std::move(*recording.next_h264);
    recording.next_h264.reset();
    if (recording.samples.empty()) {
        recording.h264 = std::move(config);
    } else if (!same_sets(config, sets_in_use(recording))) {
        recording.h264_changes.push_back({static_cast<uint32_t>(recording.samples.size()), std::move(config)});
    }
}

/// A key sample is one that the caller says is one, or that holds an IDR picture.
bool is_key_picture(const mp4_track& track, const mp4_sample& sample) {
    const bool has_idr = track.main_track && !h264_nal_units(sample.data).find(h264_nal_idr).empty();
    if (sample.key != has_idr) {
        JME_WARN("mp4_file_write_sample(file[%s]) meet sample telled %s.", track.file.name.c_str(),
                 sample.key ? "key-frame but check data is none" : "none-key-frame but check is key frame");
    }
    return sample.key || has_idr;
}

/// The clock moves only for a sample that reached the file, so the time of a lost one falls to its neighbour.
int append(mp4_track& track, uint32_t tick, byte_span data, int32_t composition_offset = 0) {
    mp4_track_clock clock = track.recording.clock;
    const int result = mp4_write_trak(track, clock.advance(tick), data, composition_offset);
    if (result == 0) track.recording.clock = clock;
    return result;
}

int append_picture(mp4_track& track, const mp4_sample& sample) {
    mp4_track_recording& recording = track.recording;
    const byte_span data = track.main_track ? take_parameter_sets(track, sample.data) : sample.data;
    if (data.size() <= h264_length_size) return 0;
    const bool key = is_key_picture(track, sample);
    if (recording.waits_for_key && !key) return 0;
    if (key) describe_from_here(recording);

    const int result = append(track, sample.tick, data, sample.composition_offset);
    recording.waits_for_key = result != 0;
    if (result == 0 && key) recording.key_samples.push_back(static_cast<uint32_t>(recording.samples.size()));
    return result;
}

}  // namespace

mp4_track* mp4_file_create_track(mp4_file& file, mp4_h264_config config) {
    if (!complete(config)) {
        JME_ERR("mp4_file_create_track(file[%s]) failed when create track with param sps_count[%zu], pps_count[%zu].",
                file.name.c_str(), config.sps.size(), config.pps.size());
        return nullptr;
    }
    return add_track(file, {.h264 = std::move(config), .waits_for_key = true});
}

mp4_track* mp4_file_create_track(mp4_file& file, const mp4_aac_config& config) {
    if (config.empty()) return refuse_track(file, "when create track with aac->count[0]");
    const byte_vector& data = config.front().data;
    jfmt_aac_config aac;
    if (jfmt_audio_aac_config_decode(data, aac) != 0 || aac.frequency_index > max_frequency_index) {
        return refuse_track(file, "because sample frequency rate is not correct");
    }
    if (aac.object_type == 0 || aac.object_type > aac_object_type_lc) {
        return refuse_track(file, "because audio object type is not support");
    }
    return add_track(file,
                     {.aac = mp4_aac_data{data, aac.object_type, aac.frequency_index, aac.channels, aac.sample_rate}});
}

bool mp4_track_change_h264_config(mp4_track& track, mp4_h264_config config) {
    if (track.recording.aac || !complete(config)) return false;
    track.recording.next_h264 = std::move(config);
    return true;
}

int mp4_file_write_sample(mp4_track& track, const mp4_sample& sample) {
    const bool audio = track.recording.aac.has_value();
    if (sample.data.size() <= (audio ? 0 : h264_length_size)) {
        JME_ERR("mp4_file_write_sample(file[%s], size[%zu]) failed with invalid param.", track.file.name.c_str(),
                sample.data.size());
        return mp4_bad_sample;
    }
    return audio ? append(track, sample.tick, sample.data) : append_picture(track, sample);
}

int mp4_write_trak(mp4_track& track, uint32_t delta, byte_span data, int32_t composition_offset) {
    mp4_file& file = track.file;
    const uint64_t position = file.data_size;
    if (!mp4_data_append(file, data)) {
        const int error = os::last_error();
        JME_ERR("mp4_file_write_sample(file[%s]) failed when fwrite() with syserr[%s].", file.name.c_str(),
                sys_error_text(error).c_str());
        return error;
    }
    mp4_track_recording& recording = track.recording;
    recording.samples.push_back({position, static_cast<uint32_t>(data.size()),
                                 delta + std::exchange(recording.unplaced_ms, 0), composition_offset});
    return 0;
}

}  // namespace jme

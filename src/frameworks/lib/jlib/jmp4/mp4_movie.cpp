#include "jmp4/mp4_movie.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "jmp4/mp4_box_setters.h"

namespace jme {
namespace {

constexpr uint32_t time_scale = 1000;
constexpr uint16_t language_english = 0x15c7;
constexpr uint32_t lone_sample_ms = 62;

/// Tracks that start further apart than this do not share a clock.
constexpr int32_t max_start_offset_ms = 30'000;

/// How long after the earliest track of its clock a track began.
uint32_t start_offset(const mp4_track_recording& track, const std::list<mp4_track>& all) {
    int32_t offset = 0;
    for (const mp4_track& other : all) {
        const auto own = track.clock.first_tick(), theirs = other.recording.clock.first_tick();
        if (!own || !theirs) continue;
        if (const int32_t lag = tick_diff(*own, *theirs); lag <= max_start_offset_ms) offset = std::max(offset, lag);
    }
    return offset;
}

/// Each sample lasts until the next.
std::vector<uint32_t> sample_durations(const mp4_track_recording& track) {
    std::vector<uint32_t> durations;
    durations.reserve(track.samples.size());
    for (size_t next = 1; next < track.samples.size(); ++next) durations.push_back(track.samples[next].delta);
    durations.push_back(durations.empty() ? lone_sample_ms : durations.back());
    return durations;
}

uint32_t total_of(const std::vector<uint32_t>& durations) {
    const uint64_t total = std::accumulate(durations.begin(), durations.end(), uint64_t{0});
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

void add_description(mp4_box& stbl, const mp4_track_recording& track) {
    mp4_box& stsd = mp4_new_box(stbl, "stsd");
    if (track.aac) {
        set_aac_audio_sample_desc(set_stsd_box(stsd, "mp4a"), *track.aac);
    } else {
        set_h264_visual_sample_desc(set_stsd_box(stsd, "avc1"), track.h264);
        for (const auto& change : track.h264_changes)
            set_h264_visual_sample_desc(set_stsd_box(stsd, "avc1"), change.config);
    }
}

void add_times(mp4_box& stbl, const std::vector<uint32_t>& durations) {
    mp4_box& stts = mp4_new_box(stbl, "stts");
    for (auto run = durations.begin(); run != durations.end();) {
        const auto end = std::find_if(run, durations.end(), [&](uint32_t duration) { return duration != *run; });
        set_stts_box(stts, static_cast<uint32_t>(end - run), *run);
        run = end;
    }
}

/// Only where a picture shows at another time than it is decoded.
void add_composition_offsets(mp4_box& stbl, const std::vector<mp4_track_recording::entry>& samples) {
    const auto offset_other_than = [](int32_t offset) {
        return [offset](const mp4_track_recording::entry& sample) { return sample.composition_offset != offset; };
    };
    if (std::ranges::none_of(samples, offset_other_than(0))) return;
    mp4_box& ctts = mp4_new_box(stbl, "ctts");
    for (auto run = samples.begin(); run != samples.end();) {
        const auto end = std::find_if(run, samples.end(), offset_other_than(run->composition_offset));
        set_ctts_box(ctts, static_cast<uint32_t>(end - run), run->composition_offset);
        run = end;
    }
}

/// Every sample is a chunk of its own, which names its sample description.
void add_places(mp4_box& stbl, const mp4_track_recording& track, mp4_data_place data) {
    mp4_box& stsc = mp4_new_box(stbl, "stsc");
    set_stsc_box(stsc, 1, 1, 1);
    uint32_t description = 1;
    for (const auto& change : track.h264_changes) set_stsc_box(stsc, change.first_sample + 1, 1, ++description);
    mp4_box& sizes = mp4_new_box(stbl, "stsz");
    mp4_box& offsets = mp4_new_box(stbl, data.large ? "co64" : "stco");
    for (const mp4_track_recording::entry& sample : track.samples) {
        set_stsz_box(sizes, sample.size);
        if (data.large) {
            set_co64_box(offsets, data.start + sample.position);
        } else {
            set_stco_box(offsets, static_cast<uint32_t>(data.start + sample.position));
        }
    }
}

void add_key_samples(mp4_box& stbl, const mp4_track_recording& track) {
    if (track.key_samples.empty()) return;
    mp4_box& stss = mp4_new_box(stbl, "stss");
    for (const uint32_t sample_no : track.key_samples) set_stss_box(stss, sample_no);
}

/// When the pictures of a track show, on the media's time line; with B pictures the first to show does so after it is
/// decoded, and the last ends after the media does.
struct shown_span {
    int64_t first = 0;
    int64_t end = 0;
};

shown_span shown_span_of(const mp4_track_recording& track, const std::vector<uint32_t>& durations) {
    shown_span shown{.first = INT64_MAX, .end = 0};
    int64_t decoded = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        const int64_t at = decoded + track.samples[i].composition_offset;
        shown.first = std::min(shown.first, at);
        shown.end = std::max(shown.end, at + durations[i]);
        decoded += durations[i];
    }
    return shown;
}

/// A track that began after the other waits for as long, so that each of its samples keeps its time; and without an
/// edit, readers that end a track at its media's duration lose the pictures that show after it. So a track whose
/// pictures begin to show later than they are decoded waits that long too, and then shows them all, which keeps them
/// where the stream that was recorded had them, beside the sound. Gives the track's duration.
uint32_t add_edit(mp4_box& trak, const shown_span& shown, uint32_t start_offset, uint32_t media_duration) {
    const bool shows_late = shown.first > 0 && shown.first < shown.end;
    const int64_t shown_from = shows_late ? shown.first : 0;
    const int64_t shows = shows_late ? shown.end - shown.first : media_duration;
    const int64_t waits = start_offset + shown_from;
    if (waits == 0 || waits + shows > UINT32_MAX) return media_duration;
    mp4_box& elst = mp4_new_box(mp4_new_box(trak, "edts"), "elst");
    set_elst_box(elst, static_cast<uint32_t>(waits), -1);
    set_elst_box(elst, static_cast<uint32_t>(shows), static_cast<int32_t>(shown_from));
    return static_cast<uint32_t>(waits + shows);
}

/// Adds a "trak" with everything but its sample tables, and returns the box for those and the track's duration.
std::pair<mp4_box&, uint32_t> add_trak(mp4_box& moov, const mp4_track_recording& track, uint32_t id,
                                       const std::vector<uint32_t>& durations, uint32_t start_offset) {
    const uint32_t media_duration = total_of(durations);
    const bool audio = track.aac.has_value();
    const mp4_param_set picture = audio ? mp4_param_set() : track.h264.sps.front();
    mp4_box& trak = mp4_new_box(moov, "trak");
    mp4_box& tkhd = mp4_new_box(trak, "tkhd");
    const uint32_t duration = add_edit(trak, shown_span_of(track, durations), start_offset, media_duration);
    set_tkhd_box(tkhd, id, duration, audio, picture.width, picture.height);

    mp4_box& mdia = mp4_new_box(trak, "mdia");
    set_mdhd_box(mp4_new_box(mdia, "mdhd"), time_scale, media_duration, language_english);
    set_hdlr_box(mp4_new_box(mdia, "hdlr"), audio ? "soun" : "vide", "author:tavrelon");

    mp4_box& minf = mp4_new_box(mdia, "minf");
    if (audio) {
        set_smhd_box(mp4_new_box(minf, "smhd"), 0);
    } else {
        set_vmhd_box(mp4_new_box(minf, "vmhd"));
    }
    mp4_box& dref = mp4_new_box(mp4_new_box(minf, "dinf"), "dref");
    set_url_box(set_dref_box(dref, "url "), mp4_writer_location);
    return {mp4_new_box(minf, "stbl"), duration};
}

}  // namespace

mp4_box mp4_build_movie(const std::list<mp4_track>& tracks, mp4_data_place data) {
    mp4_box moov{.type = "moov"};
    mp4_box& mvhd = mp4_new_box(moov, "mvhd");
    uint32_t next_id = 1;
    uint32_t longest = 0;
    for (const mp4_track& track : tracks) {
        const mp4_track_recording& recording = track.recording;
        if (recording.samples.empty()) continue;
        const std::vector<uint32_t> durations = sample_durations(recording);
        const auto [stbl, duration] = add_trak(moov, recording, next_id++, durations, start_offset(recording, tracks));
        longest = std::max(longest, duration);
        add_description(stbl, recording);
        add_times(stbl, durations);
        add_composition_offsets(stbl, recording.samples);
        add_places(stbl, recording, data);
        add_key_samples(stbl, recording);
    }
    set_mvhd_box(mvhd, time_scale, longest, next_id);
    return moov;
}

}  // namespace jme

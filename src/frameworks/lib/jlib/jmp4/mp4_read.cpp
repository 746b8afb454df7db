// Finding and reading the samples of an open file.
#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmp4/mp4_lib.h"
#include "jmp4/mp4_parse.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_lib");

namespace jme {
namespace {

/// More than a coded picture of the highest H.264 level takes in practice.
constexpr uint32_t max_sample_size = 64 << 20;

/// Edits that would move a track further are not believed.
constexpr int64_t max_edit_ms = int64_t{24} * 3600 * 1000;

// Whole seconds and the rest are converted apart, so a huge time cannot overflow when multiplied
// by 1000. With a time scale of 600, 1500 gives 2 * 1000 + 300 * 1000 / 600 = 2500. The time scale
// must not be 0.
int64_t bounded_ms(uint64_t time, const mp4_timing& timing) {
    constexpr uint64_t max_edit_s = max_edit_ms / 1000;
    return static_cast<int64_t>(std::min(time / timing.time_scale, max_edit_s) * 1000 +
                                time % timing.time_scale * 1000 / timing.time_scale);
}

/// How much later than the movie's start a track's media starts to play, by the first edits of its "elst": empty ones
/// delay it, and the first that plays its media trims it by where it starts. Later edits are not followed. 0 without
/// edits or with broken ones.
int64_t edit_lead_ms(const mp4_box& moov, const mp4_box& trak) {
    const mp4_box* elst = trak.find("edts/elst");
    const mp4_box* mvhd = moov.find("mvhd");
    const mp4_box* mdhd = trak.find("mdia/mdhd");
    // An edit's duration counts in the movie's time scale, but its start in the media's own, so
    // both headers are needed.
    const std::optional<mp4_timing> movie = mvhd ? mp4_timing::read(*mvhd) : std::nullopt;
    const std::optional<mp4_timing> media = mdhd ? mp4_timing::read(*mdhd) : std::nullopt;
    if (!elst || !movie || !media) return 0;

    const size_t width = elst->version() == 1 ? 8 : 4;
    byte_reader in(elst->body);
    int64_t waits_ms = 0;
    for (uint32_t entries = in.be32(); entries > 0; --entries) {
        const uint64_t duration = in.big_endian(width);
        const uint64_t start = in.big_endian(width);
        in.skip(4);  // the rate
        // The start is read unsigned, so a negative one shows in the top bit of its field: bit 31
        // or bit 63. All bits set, which is -1, marks an empty edit; any other negative start
        // makes the list count as broken.
        const bool negative = start >> (width * 8 - 1) != 0;
        if (!in.ok()) return 0;
        if (negative && start != UINT64_MAX >> (64 - width * 8)) return 0;
        // An empty edit of 500 ms before a start at 200 ms gives 300. A lone start at 100 ms gives
        // -100: the track begins ahead of the movie.
        if (!negative) return waits_ms - bounded_ms(start, *media);
        // Capping at each step keeps a long list of empty edits from adding up without end.
        waits_ms = std::min(waits_ms + bounded_ms(duration, *movie), max_edit_ms);
    }
    // Reached when no edit plays any media; empty edits alone count for nothing.
    return 0;
}

/// Tracks keep their distance by their edits, and the earliest starts at 0.
uint32_t delay_of(const mp4_file& file, const mp4_box& trak) {
    const mp4_box* moov = file.root.find("moov");
    if (!moov) return 0;
    // Beginning at 0, this only ever becomes negative. Leads of -80 and 0 turn into delays of 0
    // and 80, while leads of 200 and 500 stay as they are.
    int64_t earliest = 0;
    for (const char* format : {"avc1", "mp4a"}) {
        if (const mp4_box* played = mp4_find_trak_by_format(file.root, format)) {
            earliest = std::min(earliest, edit_lead_ms(*moov, *played));
        }
    }
    // A track that is not one of the two looked at above may lead even `earliest`, so the
    // difference is held at 0 before it becomes unsigned.
    return static_cast<uint32_t>(std::max<int64_t>(edit_lead_ms(*moov, trak) - earliest, 0));
}

/// Null when the track's tables are broken.
mp4_sample_table* table_of(mp4_track& track) {
    // The table is built on first use and kept in the track, with its delay set at the same time.
    // After a failure nothing is kept, so the next call tries again.
    mp4_track_reading& reading = track.reading;
    if (!reading.table && reading.trak) {
        reading.table = mp4_sample_table::prepare(*reading.trak);
        if (reading.table) reading.table->set_delay_ms(delay_of(track.file, *reading.trak));
    }
    return reading.table ? &*reading.table : nullptr;
}

// The track marked as main, or else the first in the list; null when no track is open.
mp4_track* leading_track(mp4_file& file) {
    if (file.tracks.empty()) return nullptr;
    const auto marked = std::ranges::find(file.tracks, true, &mp4_track::main_track);
    return marked != file.tracks.end() ? &*marked : &file.tracks.front();
}

/// The greatest of `keys` at or below a sample, or the first of them.
auto key_at_or_before(const std::vector<uint32_t>& keys, uint64_t sample_no) {
    // `keys` must be sorted and not empty, as the result is dereferenced. With keys 1, 31 and 61,
    // sample 45 gives 31 and sample 31 gives itself. An iterator is returned so that choose_key()
    // can step back from it.
    const auto after = std::ranges::upper_bound(keys, sample_no);
    return after == keys.begin() ? after : after - 1;
}

uint64_t choose_key(const std::vector<uint32_t>& keys, uint64_t sample_no, bool one_earlier) {
    const auto key = key_at_or_before(keys, sample_no);
    // A sample that is a key itself is taken in either mode. With keys 1, 31 and 61, sample 45
    // gives 31, or 1 when one earlier is asked for.
    if (*key == sample_no || !one_earlier) return *key;
    // No key lies before the first, so sample 1 stands in for it.
    return key == keys.begin() ? 1 : key[-1];
}

/// How many samples end before a whole second.
uint32_t samples_ending_before(const mp4_sample_table& table, uint64_t second) {
    // A binary search over the ends of the samples, the end of one being the start of the next.
    // With samples of 40 ms and no delay, second 1 gives 24: sample 24 ends at 960, and sample 25
    // at 1000, which is not before the limit.
    const uint64_t limit = table.time_at_ms(second * 1000);
    uint32_t low = 0, high = table.sample_count();
    while (low < high) {
        // Rounded up, so that it is above `low`. Rounded down, it would equal `low` once the two
        // are neighbours, and the loop would not end.
        const uint32_t middle = high - (high - low) / 2;
        if (table.start_of(uint64_t{middle} + 1).value_or(limit) < limit) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// Both values move together: the number of samples passed, and the time to which
// mp4_file_read_sample() adds the duration of the next one.
void place_cursor(mp4_track& track, uint32_t samples_passed, uint32_t time_ms) {
    track.reading.samples_passed = samples_passed;
    track.reading.time_ms = time_ms;
}

/// Places a track behind its first sample that ends in the second of `time_ms` or later.
bool seek_by_time(mp4_track& track, uint32_t time_ms) {
    const mp4_sample_table* table = table_of(track);
    if (!table) return false;
    // Rounds up to a whole second, so 1500 and 2000 both mean second 2. The sum is made in 64 bits
    // because adding 999 could wrap in 32.
    const uint32_t earlier = samples_ending_before(*table, (uint64_t{time_ms} + 999) / 1000);
    const bool reached = earlier < table->sample_count();
    place_cursor(track, reached ? earlier + 1 : 1, reached ? time_ms : 0);
    return true;
}

}  // namespace

// The track keeps a pointer to its box in `file.root`, so that tree has to stay in place while the
// track is used. Its tables are first read by table_of(), so a track with broken ones can still be
// opened here.
mp4_track* mp4_file_open_track(mp4_file& file, std::string_view media_type) {
    const std::string_view format = media_type == "h264" ? "avc1" : media_type == "aac" ? "mp4a" : "";
    if (const mp4_box* trak = format.empty() ? nullptr : mp4_find_trak_by_format(file.root, format)) {
        return &file.tracks.emplace_back(mp4_track{.file = file, .reading = {.trak = trak}});
    }
    JME_ERR("mp4_file_open_track(file[%s], media_type[%.*s]) failed %s.", file.name.c_str(), JME_SV(media_type),
            format.empty() ? "with not support currently" : "because can not find track for opening");
    return nullptr;
}

int mp4_track_sample_query(mp4_track& track, mp4_seek_type type, uint32_t value, mp4_sample_info& info) {
    const auto fail = [&](int result, const char* reason) {
        JME_ERR("mp4_track_sample_query(file[%s], seek_type[%u], value[%u]) failed %s.", track.file.name.c_str(),
                static_cast<uint32_t>(type), value, reason);
        return result;
    };
    using enum mp4_seek_type;
    mp4_sample_table* table = table_of(track);
    if (!table) return fail(-2, "when mp4_track_read_ctx_prepare()");
    // This check and the `type >= time` below rely on the order of the enumerators: those that
    // take a time come after those that take a sample number, and `earlier_key_time` is the last.
    if (type > earlier_key_time) return fail(-4, "with unknown type");

    std::optional<uint64_t> sample_no = value;
    // A time counts by its whole second: 2700 is looked up as 2000.
    if (type >= time) sample_no = table->sample_at(table->time_at_ms(uint64_t{value / 1000} * 1000));
    if (!sample_no) return fail(-3, "when mp4_stts_get_entry_by_time_stamp()");

    // Without a table of key samples every sample is a key, so the number stands as it is.
    if (const auto& keys = table->key_samples(); keys && type != sample && type != time) {
        if (keys->empty()) return fail(-5, "when mp4_stss_get_entry()");
        sample_no = choose_key(*keys, *sample_no, type == earlier_key_sample || type == earlier_key_time);
    }
    // A number taken straight from `value` is first checked here: info() refuses 0 and anything
    // above the count.
    const std::optional<mp4_sample_info> found = table->info(*sample_no);
    if (!found) return fail(-6, "when mp4_track_get_sample_info_by_sample_no()");
    info = *found;
    return 0;
}

int mp4_track_sample_at_ms(mp4_track& track, uint32_t time_ms, mp4_sample_info& info) {
    const auto fail = [&](int result, const char* reason) {
        JME_ERR("mp4_track_sample_at_ms(file[%s], time_ms[%u]) failed %s.", track.file.name.c_str(), time_ms, reason);
        return result;
    };
    mp4_sample_table* table = table_of(track);
    if (!table) return fail(-2, "when mp4_track_read_ctx_prepare()");
    // Looks up the exact millisecond, unlike mp4_track_sample_query(), and does not move to a key
    // sample.
    const std::optional<uint64_t> sample_no = table->sample_at(table->time_at_ms(time_ms));
    if (!sample_no) return fail(-3, "when mp4_stts_get_entry_by_time_stamp()");
    const std::optional<mp4_sample_info> found = table->info(*sample_no);
    if (!found) return fail(-6, "when mp4_track_get_sample_info_by_sample_no()");
    info = *found;
    return 0;
}

std::optional<uint32_t> mp4_track_end_ms(mp4_track& track) {
    const mp4_sample_table* table = table_of(track);
    // The start of the sample after the last is the end of the last. The count is widened first so
    // that adding 1 cannot wrap.
    const std::optional<uint64_t> end = table ? table->start_of(uint64_t{table->sample_count()} + 1) : std::nullopt;
    return end ? std::optional(table->ms_of(*end)) : std::nullopt;
}

int mp4_track_sample_read(mp4_track& track, uint32_t sample_no, std::span<uint8_t> buffer, mp4_sample_info& info) {
    const auto fail = [&](int result, const char* reason) {
        JME_ERR("mp4_track_sample_read(file[%s], sample_no[%u], buf_size[%zu]) failed %s.", track.file.name.c_str(),
                sample_no, buffer.size(), reason);
        return result;
    };
    if (sample_no == 0 || buffer.empty()) return fail(-1, "with invalid param");
    mp4_sample_table* table = table_of(track);
    if (!table) return fail(-2, "when mp4_track_read_ctx_prepare()");
    const std::optional<mp4_sample_info> found = table->info(sample_no);
    if (!found) return fail(-3, "when mp4_track_get_sample_info_by_sample_no()");
    // Filled in before the size check, so a caller whose buffer is too small finds the size it
    // needs in `info`.
    info = *found;
    if (buffer.size() < info.size) return fail(-4, "when sample-size overflow");
    if (track.file.stream.read_at(info.offset, buffer.first(info.size)) != info.size) return fail(-5, "when fread()");
    return 0;
}

// The second comparison keeps the subtraction in the third from wrapping, and the third avoids
// adding an offset from the file that could overflow. In a file of 1000 bytes, a sample of 100 may
// start at 900 at the latest.
bool mp4_file_holds(const mp4_file& file, const mp4_sample_info& info) {
    return info.size <= max_sample_size && info.size <= file.size && info.offset <= file.size - info.size;
}

int mp4_file_get_info(mp4_file& file, mp4_file_info& info) {
    mp4_track* track = leading_track(file);
    const mp4_sample_table* table = track ? table_of(*track) : nullptr;
    if (!table) {
        JME_ERR("mp4_file_get_info(file[%s]) failed with bad params.", file.name.c_str());
        return track ? -2 : -1;
    }
    info = {.size = file.size, .duration_ms = table->ms_of(table->timing().duration)};
    // The assignment above has reset all other fields, so they keep their defaults unless the
    // leader is marked as main.
    if (track->main_track) {
        info.sample_counts = table->sample_count();
        info.sample_no = table->last_info().sample_no;
    }
    return 0;
}

// Goes by the movie's header alone, so no track needs to be open.
int64_t mp4_file_get_duration(const mp4_file& file) {
    const mp4_box* mvhd = file.root.find("moov/mvhd");
    const std::optional<mp4_timing> timing = mvhd ? mp4_timing::read(*mvhd) : std::nullopt;
    return timing ? int64_t{timing->to_ms(timing->duration)} : int64_t{mp4_missing_box};
}

int mp4_file_read_sample(mp4_track& track, mp4_sample& sample) {
    mp4_track_reading& cursor = track.reading;
    mp4_sample_table* table = table_of(track);
    if (!table) return mp4_missing_box;
    if (cursor.samples_passed >= table->sample_count()) return 1;

    // A track read from its beginning starts at its delay, whatever time the cursor held.
    if (cursor.samples_passed == 0) cursor.time_ms = table->delay_ms();
    const uint32_t sample_no = cursor.samples_passed + 1;
    const std::optional<mp4_sample_info> info = table->info(sample_no);
    const bool held = info && mp4_file_holds(track.file, *info);
    // The buffer grows only after the size has passed mp4_file_holds(). It takes the exact size
    // because read_at() fills all of it.
    if (held) cursor.buffer.resize(info->size);
    if (!held || track.file.stream.read_at(info->offset, cursor.buffer) != info->size) {
        JME_ERR("mp4_file_read_sample(file[%s], sample_no[%u]) failed when fread().", track.file.name.c_str(),
                sample_no);
        // The cursor has not moved, so the next call tries the same sample again.
        return mp4_short_io;
    }
    const uint64_t end = table->start_of(uint64_t{sample_no} + 1).value_or(info->dts);
    // The tick handed out is the time after the sample's duration has been added: with samples of
    // 40 ms and no delay, the first one gets 40.
    place_cursor(track, sample_no, cursor.time_ms + table->timing().to_ms(end - info->dts));
    sample.data = cursor.buffer;
    sample.tick = cursor.time_ms;
    sample.composition_offset = info->composition_offset_ms;
    return 0;
}

int mp4_file_seek(mp4_file& file, uint32_t time_ms, uint32_t& actual_ms) {
    mp4_track* leader = leading_track(file);
    const mp4_sample_table* table = leader ? table_of(*leader) : nullptr;
    if (!table || !table->key_samples()) return mp4_missing_box;

    const std::vector<uint32_t>& keys = *table->key_samples();
    if (keys.empty() || table->sample_count() == 0) {
        for (mp4_track& track : file.tracks) place_cursor(track, 0, 0);
        actual_ms = 0;
        return 0;
    }
    // The cap keeps the last sample from being taken as the key when an earlier key exists. With
    // samples of 40 ms, no delay and keys 1 and 51, a time of 2300 gives 74 samples ending before
    // second 3, key 51 and an `actual_ms` of 2040, the end of that key.
    const uint32_t passed = std::min(samples_ending_before(*table, time_ms / 1000 + 1), table->sample_count() - 1);
    const uint32_t key = *key_at_or_before(keys, passed);
    actual_ms = table->ms_of(table->start_of(uint64_t{key} + 1).value_or(0));
    place_cursor(*leader, key, actual_ms);
    // Behind an empty edit the leader starts later than the others, which then play from the time asked for.
    const uint32_t others_ms = std::min(actual_ms, time_ms);
    // When one track fails, the leader and the tracks before it have already moved.
    for (mp4_track& track : file.tracks) {
        if (&track == leader || seek_by_time(track, others_ms)) continue;
        JME_ERR("mp4_file_seek(file[%s]) failed.", file.name.c_str());
        return -1;
    }
    return 0;
}

}  // namespace jme

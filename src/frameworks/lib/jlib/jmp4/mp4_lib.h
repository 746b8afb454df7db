// MP4 files with H.264 and AAC: recording one sample by sample, and finding and reading the samples of one.
// A file owns its tracks; both are used by one thread at a time. docs/recording.md shows the layout on disk.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jmp4/mp4_box.h"
#include "jmp4/mp4_config.h"
#include "jmp4/mp4_sample_table.h"
#include "jmp4/mp4_track_clock.h"
#include "platforms/api/file.h"

namespace jme {

struct mp4_file;

/// H.264 units, each behind its 4-byte big-endian length, or one raw AAC frame.
struct mp4_sample {
    byte_span data;
    bool key = false;
    uint32_t tick = 0;               ///< milliseconds
    int32_t composition_offset = 0;  ///< milliseconds from `tick` to when the picture shows
};

/// What a track that is being written will tell the file's head.
struct mp4_track_recording {
    struct entry {
        uint64_t position;  ///< from the start of the data
        uint32_t size;
        uint32_t delta;                  ///< milliseconds since the sample before
        int32_t composition_offset = 0;  ///< milliseconds
    };

    /// Parameter sets that describe the pictures from a sample on (0-based), when they differ from those before.
    struct h264_change {
        uint32_t first_sample;
        mp4_h264_config config;
    };

    mp4_h264_config h264;  ///< describes the first pictures
    std::vector<h264_change> h264_changes;
    std::optional<mp4_h264_config> next_h264;  ///< sets met since, for the next key picture
    mp4_h264_config met_h264;                  ///< sets met since the picture before, which may come alone
    byte_vector held_units;                    ///< other units since then that lead the next picture
    byte_vector assembled;                     ///< a picture put together from those and its own units
    std::optional<mp4_aac_data> aac;           ///< makes it an audio track
    std::vector<entry> samples;
    std::vector<uint32_t> key_samples;
    mp4_track_clock clock;
    uint32_t unplaced_ms = 0;  ///< of samples that the file lost, for the next one
    bool waits_for_key = false;
};

/// Where a track that is being read stands.
struct mp4_track_reading {
    const mp4_box* trak = nullptr;
    std::optional<mp4_sample_table> table;  ///< prepared on first use

    // The cursor of `mp4_file_read_sample`.
    uint32_t samples_passed = 0;
    uint32_t time_ms = 0;
    byte_vector buffer;
};

struct mp4_track {
    mp4_file& file;

    /// Set by the caller, on the video track. Writing then looks into its samples; reading seeks and reports by it.
    bool main_track = false;

    mp4_track_recording recording;
    mp4_track_reading reading;
};

/// Tests reach the rare layouts by lowering these.
struct mp4_limits {
    uint32_t reserve = 0xA0000;                ///< room for the head in front of the data; at least 44 bytes
    uint64_t large_data_size = 4'200'000'000;  ///< more data than this gets 64-bit offsets
    size_t gathered_size = 0x10000;            ///< samples go to the file in writes of about this size
};

struct mp4_file {
    std::string name;
    os::file stream;
    bool writable = false;
    std::list<mp4_track> tracks;

    // Writing.
    mp4_limits limits;
    uint64_t data_size = 0;     ///< with what is gathered
    uint64_t written_size = 0;  ///< what of that is in the file
    byte_vector gathered;
    bool gathers = true;  ///< false from a failed write until a sample reaches the file alone

    // Reading.
    uint64_t size = 0;
    mp4_box root;
    mp4_h264_config h264;                            ///< of the first H.264 track
    std::vector<mp4_h264_config> h264_descriptions;  ///< of its every sample entry, the first being the above
    mp4_aac_config aac;                              ///< the first two bytes of each AAC track's
    bool large = false;                              ///< has 64-bit offsets
};

using mp4_file_ptr = std::unique_ptr<mp4_file>;

/// Mode "rb" reads a file that has an H.264 or an AAC track; "wb+" starts a recording, replacing what was there.
mp4_file_ptr mp4_file_create(const std::string& name, std::string_view mode, mp4_limits limits = {});

/// Closes the file. A recording gets its head only here and cannot be played without it; tracks without samples are
/// left out. 0, `mp4_no_tracks`, `mp4_no_samples` or the system's error number; with that, a file that lost only its
/// last samples still plays what came before them.
int mp4_file_destroy(mp4_file_ptr file);

/// Null, with the file unchanged, for a configuration that cannot be stored. Video starts at its first key sample.
mp4_track* mp4_file_create_track(mp4_file& file, mp4_h264_config config);
mp4_track* mp4_file_create_track(mp4_file& file, const mp4_aac_config& config);

/// 0 also for a sample that is left out: parameter sets, and pictures while a key sample is awaited. Parameter sets
/// other than those in use, in front of a key picture of the main track, describe the pictures from there on: a camera
/// that changes its mode or an encoder that restarts. `mp4_bad_sample` for one that is too short. Samples are gathered
/// and go to the file together. After the system's error number the recording is whole without the sample and those
/// gathered before it that did not reach the file, and video resumes at the next key sample.
int mp4_file_write_sample(mp4_track& track, const mp4_sample& sample);

/// Parameter sets for the pictures from the next key picture on. False, with nothing changed, for sets that cannot be
/// stored.
bool mp4_track_change_h264_config(mp4_track& track, mp4_h264_config config);

/// Appends bytes as they are, `delta` milliseconds after the sample before. 0 or the system's error number.
int mp4_write_trak(mp4_track& track, uint32_t delta, byte_span data, int32_t composition_offset = 0);

/// The first track of type "h264" or "aac", or null.
mp4_track* mp4_file_open_track(mp4_file& file, std::string_view media_type);

/// How a query chooses its sample. A key sample is always taken as it is. Times are rounded down to a whole second.
enum class mp4_seek_type : uint32_t {
    sample = 0,
    key_sample = 1,          ///< the key sample before it, or the track's first
    earlier_key_sample = 2,  ///< the key sample before that one, or sample 1
    time = 3,
    key_time = 4,
    earlier_key_time = 5,
};

/// 0; -2 for broken tables; -3 for a time beyond the track; -4 for an unknown type; -5 when there is no key sample;
/// -6 when there is no such sample.
int mp4_track_sample_query(mp4_track& track, mp4_seek_type type, uint32_t value, mp4_sample_info& info);

/// The sample that plays at a time, to the millisecond: how a second track follows the first. 0; -2 for broken tables;
/// -3 for a time beyond the track; -6 when there is no such sample.
int mp4_track_sample_at_ms(mp4_track& track, uint32_t time_ms, mp4_sample_info& info);

/// When the last sample of a track ends; nothing for broken tables.
std::optional<uint32_t> mp4_track_end_ms(mp4_track& track);

/// 0; -1 for sample 0 or no buffer; -2 for broken tables; -3 when there is no such sample; -4 when it does not fit;
/// -5 when the file does not hold it.
int mp4_track_sample_read(mp4_track& track, uint32_t sample_no, std::span<uint8_t> buffer, mp4_sample_info& info);

/// Whether a sample lies inside the file and has a believable size. Ask before making room for it.
bool mp4_file_holds(const mp4_file& file, const mp4_sample_info& info);

struct mp4_file_info {
    uint64_t size = 0;
    uint32_t duration_ms = 0;    ///< of the main track, or of the first
    uint32_t sample_counts = 0;  ///< this and the next: of the main track, or 0
    uint32_t sample_no = 0;      ///< the sample last asked for
};

/// 0; -1 when no track is open; -2 for broken tables.
int mp4_file_get_info(mp4_file& file, mp4_file_info& info);

/// The movie's milliseconds, or `mp4_missing_box`.
int64_t mp4_file_get_duration(const mp4_file& file);

/// Reads a track in order. The data lasts until the track's next read, and the tick is the sample's end.
/// 0; 1 after the last sample; `mp4_missing_box`; `mp4_short_io`.
int mp4_file_read_sample(mp4_track& track, mp4_sample& sample);

/// Places that order behind the last key sample before the end of `time_ms`'s second, and the other tracks beside it,
/// or at `time_ms` when it starts later than that.
/// 0; `mp4_missing_box` for a main track without key samples or tables; -1 for another track without tables.
int mp4_file_seek(mp4_file& file, uint32_t time_ms, uint32_t& actual_ms);

}  // namespace jme

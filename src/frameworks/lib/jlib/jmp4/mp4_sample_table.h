// Where each sample of a track lies and when it plays.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jmp4/mp4_box.h"

namespace jme {

struct mp4_sample_info {
    uint32_t sample_no = 0;  ///< from 1
    uint64_t dts = 0;        ///< in the track's time scale
    uint32_t time_ms = 0;
    int32_t composition_offset_ms = 0;  ///< from the decode time to when the picture shows
    uint32_t size = 0;
    bool is_key = false;
    bool is_last = false;
    uint64_t offset = 0;
    uint32_t description = 1;  ///< the number of its sample entry in "stsd", from 1
};

/// An index over the tables of one "trak", which must outlive it. Sizes and offsets stay packed in their boxes. Any
/// lookup takes logarithmic time, plus a walk through the sample's own chunk unless the sample before it was the last
/// one asked for.
class mp4_sample_table {
public:
    /// Nothing, with the reason logged, when a box is missing or claims more than it holds.
    static std::optional<mp4_sample_table> prepare(const mp4_box& trak);

    const mp4_timing& timing() const { return timing_; }
    uint32_t sample_count() const { return sample_count_; }

    /// What `info` gave last.
    const mp4_sample_info& last_info() const { return last_; }
    std::optional<mp4_sample_info> info(uint64_t sample_no);

    /// The decode time of a sample. The one after the last starts where the track ends.
    std::optional<uint64_t> start_of(uint64_t sample_no) const;

    /// The sample that plays at a decode time; the one after the last at the very end.
    std::optional<uint64_t> sample_at(uint64_t time) const;

    /// How long the track waits before its media plays, by its edits. Every time in milliseconds includes it; the
    /// decode times in the track's time scale do not.
    uint32_t delay_ms() const { return delay_ms_; }
    void set_delay_ms(uint32_t delay) { delay_ms_ = delay; }

    /// The milliseconds at which a decode time plays, and the decode time that plays at a millisecond, 0 before the
    /// media starts.
    uint32_t ms_of(uint64_t time) const { return timing_.to_ms(time) + delay_ms_; }
    uint64_t time_at_ms(uint64_t ms) const {
        return ms <= delay_ms_ ? 0 : (ms - delay_ms_) * timing_.time_scale / 1000;
    }

    /// The numbers of the key samples, in order. Nothing when every sample is one.
    const std::optional<std::vector<uint32_t>>& key_samples() const { return key_samples_; }

private:
    /// Samples of equal duration.
    struct time_run {
        uint32_t samples_before;
        uint32_t count;
        uint32_t delta;
        uint64_t start;

        uint64_t end() const { return start + uint64_t{count} * delta; }
    };

    /// Samples that show equally long after they are decoded.
    struct offset_run {
        uint32_t samples_before;
        int32_t offset;
    };

    /// Chunks of equal sample count.
    struct chunk_run {
        uint32_t samples_before;
        uint32_t first_chunk;
        uint32_t samples_per_chunk;
        uint32_t description;
    };

    mp4_sample_table() = default;

    bool read_timing(const mp4_box& mdhd);
    bool read_sizes(const mp4_box& stsz);
    bool read_times(const mp4_box& stts);
    bool read_chunk_runs(const mp4_box& stsc);
    bool read_chunk_offsets(const mp4_box& stco_or_co64);
    bool read_key_samples(const mp4_box& stss);
    bool read_composition_offsets(const mp4_box& ctts);

    uint32_t size_of(uint32_t sample_no) const;
    std::optional<uint64_t> offset_of(uint32_t sample_no) const;
    const chunk_run* chunk_run_of(uint32_t sample_no) const;
    int32_t composition_offset_ms(uint32_t sample_no) const;

    mp4_timing timing_;
    uint32_t sample_count_ = 0;
    uint32_t common_size_ = 0;  ///< 0 when `sizes_` lists them
    byte_span sizes_;
    byte_span chunk_offsets_;
    size_t offset_width_ = 4;
    std::vector<time_run> time_runs_;
    std::vector<chunk_run> chunk_runs_;
    std::vector<offset_run> offset_runs_;  ///< empty when every picture shows as it is decoded
    std::optional<std::vector<uint32_t>> key_samples_;
    uint32_t delay_ms_ = 0;
    mp4_sample_info last_;
};

}  // namespace jme

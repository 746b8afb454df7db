/*
 * Answers where a sample lies in the file, when it starts and how large it is, from the tables of
 * one track. prepare() reads the tables into runs that know how many samples come before them, so
 * later lookups are binary searches. Sizes and chunk offsets remain views into the boxes, so the
 * tree must outlive the table. info() joins the lookups and remembers its last answer, which
 * offset_of() uses to make reading in order cheap. Samples are numbered from 1.
 */
#include "jmp4/mp4_sample_table.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jmp4.mp4_lib");

namespace jme {
namespace {

constexpr size_t word = sizeof(uint32_t);

/// The entries of a table that is led by their count, or nothing when the box is too short for them.
std::optional<byte_span> entries_of(byte_span table, size_t entry_size) {
    byte_reader in(table);
    // The product is made in 64 bits: a count of 0x20000001 with entries of 8 bytes would wrap to
    // 8 in 32 bits and pass for a short table.
    const byte_span entries = in.take(uint64_t{in.be32()} * entry_size);
    return in.ok() ? std::optional(entries) : std::nullopt;
}

}  // namespace

std::optional<mp4_sample_table> mp4_sample_table::prepare(const mp4_box& trak) {
    mp4_sample_table table;
    const auto find = [&](const char* path) {
        const mp4_box* box = trak.find(path);
        if (!box) JME_ERR("mp4_track_read_ctx_prepare() failed because %s is missing.", path);
        return box;
    };
    // Runs one reader on `table` and logs whether its box is missing or broken. The && chain below
    // stops at the first failure, so a single cause is logged.
    const auto read = [&](const char* path, bool (mp4_sample_table::*reader)(const mp4_box&)) {
        const mp4_box* box = find(path);
        const bool sound = box && (table.*reader)(*box);
        if (box && !sound) JME_ERR("mp4_track_read_ctx_prepare() failed because %s is not correct.", path);
        return sound;
    };
    const char* offsets = trak.find("mdia/minf/stbl/stco") ? "mdia/minf/stbl/stco" : "mdia/minf/stbl/co64";
    const char* keys = "mdia/minf/stbl/stss";

    // The sizes come before the runs: their count bounds them.
    const bool sound = find("mdia/hdlr") && read("mdia/mdhd", &mp4_sample_table::read_timing) &&
                       read("mdia/minf/stbl/stsz", &mp4_sample_table::read_sizes) &&
                       read("mdia/minf/stbl/stts", &mp4_sample_table::read_times) &&
                       read("mdia/minf/stbl/stsc", &mp4_sample_table::read_chunk_runs) &&
                       read(offsets, &mp4_sample_table::read_chunk_offsets) &&
                       (!trak.find(keys) || read(keys, &mp4_sample_table::read_key_samples));
    // Without composition offsets, every picture shows when it is decoded.
    const char* composition = "mdia/minf/stbl/ctts";
    const bool shown =
        sound && (!trak.find(composition) || read(composition, &mp4_sample_table::read_composition_offsets));
    return shown ? std::optional(std::move(table)) : std::nullopt;
}

bool mp4_sample_table::read_timing(const mp4_box& mdhd) {
    const std::optional<mp4_timing> timing = mp4_timing::read(mdhd);
    if (timing) timing_ = *timing;
    return timing.has_value();
}

bool mp4_sample_table::read_sizes(const mp4_box& stsz) {
    byte_reader in(stsz.body);
    common_size_ = in.be32();
    sample_count_ = in.be32();
    // With a common size the box needs no list, so `sizes_` stays empty and size_of() has to look
    // at `common_size_` first.
    if (common_size_ == 0) sizes_ = in.take(uint64_t{sample_count_} * word);
    return in.ok();
}

bool mp4_sample_table::read_times(const mp4_box& stts) {
    const auto entries = entries_of(stts.body, 2 * word);
    if (!entries) return false;
    time_runs_.reserve(entries->size() / (2 * word));
    uint32_t samples = 0;
    for (byte_reader in(*entries); !in.empty();) {
        // Cut to the samples still left, so the sum of the counts cannot pass `sample_count_` or
        // overflow.
        const uint32_t count = std::min(in.be32(), sample_count_ - samples);
        const uint32_t delta = in.be32();
        // Dropping empty runs keeps `samples_before` strictly rising.
        if (count == 0) continue;
        // A run starts where the one before it ends: after 3 samples of 10, a run of 2 samples of
        // 20 has 3 samples before it and starts at 30.
        time_runs_.push_back({samples, count, delta, time_runs_.empty() ? 0 : time_runs_.back().end()});
        samples += count;
    }
    return true;
}

bool mp4_sample_table::read_chunk_runs(const mp4_box& stsc) {
    const auto entries = entries_of(stsc.body, 3 * word);
    if (!entries) return false;
    // Stands in for a run before the first. With 0 samples per chunk it adds nothing, so the first
    // entry gets 0 samples before it.
    chunk_run previous{.samples_before = 0, .first_chunk = 1, .samples_per_chunk = 0, .description = 1};
    for (byte_reader in(*entries); !in.empty();) {
        const uint32_t first_chunk = in.be32();
        const uint32_t samples_per_chunk = in.be32();
        const uint32_t description = in.be32();
        // A first chunk that goes back would make the subtraction below wrap, and offset_of()
        // divides by the samples per chunk.
        if (first_chunk < previous.first_chunk || samples_per_chunk == 0) return false;
        const uint64_t before =
            previous.samples_before + uint64_t{first_chunk - previous.first_chunk} * previous.samples_per_chunk;
        // Runs behind the last sample are not needed. Leaving here also means that `before` fits
        // the 32 bits it is cast to.
        if (before >= sample_count_) break;
        previous = chunk_runs_.emplace_back(
            chunk_run{static_cast<uint32_t>(before), first_chunk, samples_per_chunk, description});
    }
    return true;
}

bool mp4_sample_table::read_chunk_offsets(const mp4_box& stco_or_co64) {
    offset_width_ = stco_or_co64.type == "co64" ? 2 * word : word;
    const auto entries = entries_of(stco_or_co64.body, offset_width_);
    if (entries) chunk_offsets_ = *entries;
    return entries.has_value();
}

bool mp4_sample_table::read_key_samples(const mp4_box& stss) {
    const auto entries = entries_of(stss.body, word);
    if (!entries) return false;
    // Created even when the table has no entries, because the two cases differ: without a table
    // every sample is a key, with an empty one none is.
    std::vector<uint32_t>& keys = key_samples_.emplace();
    for (byte_reader in(*entries); !in.empty();) keys.push_back(in.be32());
    // The searches for a key, here and in the seeking code, need rising order, which the file may
    // not keep.
    std::ranges::sort(keys);
    return true;
}

/// Version 0 counts the offsets unsigned, but writers have stored negative ones in it too: beyond 2^31 they can only
/// be meant as such.
bool mp4_sample_table::read_composition_offsets(const mp4_box& ctts) {
    const auto entries = entries_of(ctts.body, 2 * word);
    if (!entries) return false;
    uint32_t samples = 0;
    for (byte_reader in(*entries); !in.empty() && samples < sample_count_;) {
        const uint32_t count = std::min(in.be32(), sample_count_ - samples);
        // Reads the same 32 bits as signed: 0xffffffd8 becomes -40.
        const auto offset = static_cast<int32_t>(in.be32());
        if (count == 0) continue;
        offset_runs_.push_back({samples, offset});
        samples += count;
    }
    // Closes the table with an offset of 0; otherwise the last offset would also apply to the
    // samples behind it.
    if (samples < sample_count_) offset_runs_.push_back({samples, 0});
    return true;
}

std::optional<mp4_sample_info> mp4_sample_table::info(uint64_t sample_no) {
    if (sample_no == 0 || sample_no > sample_count_) return std::nullopt;
    if (sample_no == last_.sample_no) return last_;

    const auto number = static_cast<uint32_t>(sample_no);
    const std::optional<uint64_t> dts = start_of(number);
    // Has to be looked up before `last_` is replaced, since offset_of() may continue from the
    // sample before.
    const std::optional<uint64_t> offset = offset_of(number);
    if (!dts || !offset) return std::nullopt;
    // chunk_run_of() cannot give null here, because offset_of() has already found the same run.
    last_ = {.sample_no = number,
             .dts = *dts,
             .time_ms = ms_of(*dts),
             .composition_offset_ms = composition_offset_ms(number),
             .size = size_of(number),
             .is_key = !key_samples_ || std::ranges::binary_search(*key_samples_, number),
             .is_last = number == sample_count_,
             .offset = *offset,
             .description = chunk_run_of(number)->description};
    return last_;
}

std::optional<uint64_t> mp4_sample_table::start_of(uint64_t sample_no) const {
    const auto after = std::ranges::lower_bound(time_runs_, sample_no, {}, &time_run::samples_before);
    if (after == time_runs_.begin()) return std::nullopt;
    const time_run& run = after[-1];
    const uint64_t earlier = sample_no - 1 - run.samples_before;
    // The comparison includes `count`, so the number after a run's last sample gives the run's
    // end. With 3 samples of 10 and 2 of 20, sample 6 gives 30 + 2 * 20 = 70, and sample 7
    // nothing.
    return earlier <= run.count ? std::optional(run.start + earlier * run.delta) : std::nullopt;
}

std::optional<uint64_t> mp4_sample_table::sample_at(uint64_t time) const {
    const auto run = std::ranges::lower_bound(time_runs_, time, {}, &time_run::end);
    if (run == time_runs_.end()) return std::nullopt;
    // A time at the end of a run gives the sample behind it: after 3 samples of 10, time 30 gives
    // sample 4. At the very end of the table this is one more than there are, which info()
    // refuses. A delta of 0 gives the run's first sample and avoids the division.
    return uint64_t{1} + run->samples_before + (run->delta == 0 ? 0 : (time - run->start) / run->delta);
}

int32_t mp4_sample_table::composition_offset_ms(uint32_t sample_no) const {
    const auto after = std::ranges::lower_bound(offset_runs_, sample_no, {}, &offset_run::samples_before);
    if (after == offset_runs_.begin()) return 0;
    const int32_t offset = after[-1].offset;
    // to_ms() is given the magnitude and the sign is put back after it. Widening comes before the
    // negation because the lowest 32-bit value has no positive counterpart.
    const auto ms = static_cast<int64_t>(timing_.to_ms(static_cast<uint64_t>(offset < 0 ? -int64_t{offset} : offset)));
    return static_cast<int32_t>(offset < 0 ? -ms : ms);
}

// Does not check the number, which must lie between 1 and the sample count.
uint32_t mp4_sample_table::size_of(uint32_t sample_no) const {
    return common_size_ != 0 ? common_size_ : byte_reader(sizes_.subspan((sample_no - 1) * word)).be32();
}

const mp4_sample_table::chunk_run* mp4_sample_table::chunk_run_of(uint32_t sample_no) const {
    const auto after = std::ranges::lower_bound(chunk_runs_, sample_no, {}, &chunk_run::samples_before);
    // `after` is the first run with at least `sample_no` samples before it, so the run ahead of it
    // holds the sample. Of two runs with equal counts, the later one wins.
    return after == chunk_runs_.begin() ? nullptr : &after[-1];
}

std::optional<uint64_t> mp4_sample_table::offset_of(uint32_t sample_no) const {
    const chunk_run* found = chunk_run_of(sample_no);
    if (!found) return std::nullopt;
    const chunk_run& run = *found;
    const uint32_t in_run = sample_no - 1 - run.samples_before;
    const uint32_t in_chunk = in_run % run.samples_per_chunk;
    // Samples of a chunk lie back to back, so the next one begins where the last ended. The first
    // of a chunk cannot use this, as a chunk may lie anywhere in the file.
    if (in_chunk > 0 && sample_no == last_.sample_no + 1) return last_.offset + last_.size;

    byte_reader in(chunk_offsets_);
    // For a run from chunk 4 with 5 samples per chunk and 30 samples before it, sample 38 is
    // number 7 in the run, counted from 0. It lies in the run's second chunk, so 3 + 1 = 4 offsets
    // are skipped.
    in.skip((uint64_t{run.first_chunk} - 1 + in_run / run.samples_per_chunk) * offset_width_);
    uint64_t offset = in.big_endian(offset_width_);
    if (!in.ok()) return std::nullopt;
    if (common_size_ != 0) return offset + uint64_t{in_chunk} * common_size_;
    // Adds up the sizes of the samples ahead of it in its chunk; in the example above these are 36
    // and 37.
    for (uint32_t earlier = sample_no - in_chunk; earlier < sample_no; ++earlier) offset += size_of(earlier);
    return offset;
}

}  // namespace jme

/*
 * Copies live records down into lower file numbers and deletes the files they came from, a limited
 * number of bytes per step(). Data goes first, since moving a value appends an index record with
 * its new place; the index log is then cut down to the records that still count. `source_` reads
 * the log of the current phase, and the pool decides what lives: a record with data counts if its
 * key's entry names it. A source file goes only after its copies are flushed. A failed step keeps
 * phase and reader, so the next call resumes there.
 */
#include "jcore/depository/compaction.h"

#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

constexpr uint64_t max_dead_bytes = 0x8'0000'0000;

}  // namespace

// With 10 MB live, `unit` per key included, a run is due above 15 MB. The second test caps the
// dead space of huge logs: at 100 GiB live the ratio alone would wait for about 150 GiB, but 32
// GiB of dead data are enough.
bool compaction::worthwhile() const {
    const uint64_t size = store_.data.size();
    if (size <= store_.limits.defrag_floor) return false;
    const pool_header& pool = store_.pool.header();
    const uint64_t keys = pool.cache_counts;
    const uint64_t live = pool.key_total_size + pool.data_valid_size + keys * data_record::head_size;
    // A walk reads every record that the index log still holds: with a third of the data dead at most, it reads
    // at most one and a half records for each that lives.
    return size * 2 > (live + keys * unit) * 3 || size > live + max_dead_bytes;
}

// If the data phase ends within a step, the index phase starts in the same step with the full
// budget again, so one call can read about twice `budget`.
dps_defrag_status compaction::step(uint32_t budget) {
    const auto fail = [this](dps_defrag_status status, const char* call) {
        DPS_ERR("dps__defrag", store_.dir, "failed when %s()", call);
        return status;
    };

    if (phase_ == phase::idle) {
        if (store_.data.end() == log_position{}) return dps_defrag_done;
        begin_data_phase();
    }
    if (phase_ == phase::data) {
        if (!store_.flush()) return fail(dps_defrag_data_unflushed, "dps__flush");
        // The result waits for the flush, so that records copied before a failure are written too.
        const bool worked = work(budget);
        if (!store_.flush()) return fail(dps_defrag_data_unflushed, "dps__flush");
        if (!worked) return fail(dps_defrag_data_failed, "dps__defrag_data");
    }
    if (phase_ == phase::index) {
        if (!store_.flush()) return fail(dps_defrag_index_unflushed, "dps__flush");
        if (!work(budget) || !store_.flush()) return fail(dps_defrag_index_failed, "dps__defrag_index");
    }
    return phase_ == phase::idle ? dps_defrag_done : dps_defrag_more;
}

// Say data file 3 was freed when the index log ended at {1, 500}. A source record at {1, 200} that
// names file 3 means the old file, and is dead even if the pool's entry matches it by chance.
std::optional<cache_entry> compaction::live_entry(const log_reader& reader) const {
    const auto record = index_record::parse(reader.record());
    const auto freed = freed_at_.find(record.place.at.fid);
    if (reader.view() == log_view::source && freed != freed_at_.end() && reader.record_position() < freed->second) {
        return std::nullopt;
    }
    return store_.live_entry(record);
}

/// A gap in the numbers is where an earlier run was interrupted; the files below it are compact already.
void compaction::begin_data_phase() {
    const uint32_t first = store_.data.first_gap().value_or(0);
    phase_ = phase::data;
    source_.emplace(store_.data, record_kind::data, log_position{first, 0});
    store_.data.start_output(first);
    // A live record may be copied down and its key then deleted between two steps. The reader
    // meets that deletion later but never the copy again, so dropping the deletion would leave the
    // copy as the key's last record. After a gap, the files below it are not read either, hence
    // every deletion stays.
    keep_deletions_from_ = first == 0 ? store_.data.end() : log_position{};
}

void compaction::begin_index_phase() {
    phase_ = phase::index;
    source_.emplace(store_.index, record_kind::index);
    store_.index.start_output(0);
    keep_deletions_from_ = store_.index.end();
}

// read_position() and source_fid() dereference `source_`, so neither may be called between this
// and the next run.
void compaction::end_run() {
    phase_ = phase::idle;
    source_.reset();
    freed_at_.clear();
    tasks_.leave_output();
    ++runs_;
}

/// Goes on until the budget is spent or the phase is over.
bool compaction::work(uint32_t budget) {
    const phase current = phase_;
    const bool on_data = current == phase::data;
    // Counts bytes read, whether or not they are copied, and may overshoot by one record: a budget
    // of 1000 with records of 400 reads 1200. Finishing a file costs nothing.
    for (uint64_t moved = 0; moved < budget && phase_ == current;) {
        const read_status status = source_->next_in_file();
        if (status == read_status::end) {
            if (!(on_data ? finish_data_file() : finish_index_file())) return false;
            continue;
        }
        if (status != read_status::record) return failed("dps__fetch()");
        if (!(on_data ? copy_data_record() : copy_index_record())) {
            // Back to the start of the record, or the repeated step would skip it and lose a live
            // value with its file.
            source_->seek(source_->record_position());
            return false;
        }
        moved += source_->record().size();
    }
    return true;
}

bool compaction::failed(const char* call) const {
    const bool on_data = phase_ == phase::data;
    const log_position from = source_->record_position();
    const log_position to = (on_data ? store_.data : store_.index).output_end();
    DPS_ERR(on_data ? "dps__defrag_data" : "dps__defrag_index", store_.dir,
            "failed when %s at src[{fid[%08x], fpos[%u], size[%zu]}] dst[{fid[%08x], fpos[%u]}]", call, from.fid,
            from.fpos, source_->record().size(), to.fid, to.fpos);
    return false;
}

bool compaction::copy_data_record() {
    const auto record = data_record::parse(source_->record());
    const log_position at = source_->record_position();
    // An entry that names another place means that this record was replaced or already moved, so
    // it is passed over as a success.
    if (const auto entry = store_.pool.get_cache(record.key)) {
        return entry->place() != data_place{at, record.dlen()} || relocate(record, entry->has_data());
    }
    const bool needed =
        record.data.empty() && at >= keep_deletions_from_ && record.key.size() <= index_record::max_klen;
    return !needed || relocate(record, false);
}

// Makes all room first and changes the pool after that, so that a full disk is noticed while the
// entry still names the old record.
bool compaction::relocate(const data_record& record, bool with_copy) {
    record_log& log = store_.data;
    const uint32_t source = source_fid();
    const uint32_t size = record.size();
    if (!log.make_output_room(size, source)) return failed("fwrite()");

    // While no number below the source is free, as with file 0, records go behind everything else.
    const bool to_end = log.output_end().fid == source;
    // The end must not lie in the source, which is about to be deleted, so a new file is begun if
    // it does. Records put there are read again later in the phase and can then move down into a
    // freed number.
    if (to_end && !((log.end().fid != source || log.start_next_file()) && log.make_room(size))) {
        return failed("dps__defrag_prepare_dst_data_file()");
    }

    const index_record moved{record.key, {to_end ? log.end() : log.output_end(), record.dlen()}};
    if (!store_.index.make_room(moved.size())) return failed("dps__save_index()");
    const auto copy = with_copy ? store_.pool.set_cache(moved.key, moved.place, true) : std::nullopt;
    if (copy) std::ranges::copy(record.data, copy->data().begin());
    // If the pool has no room for the value, the entry takes the new place without it.
    if (!copy && !store_.apply(moved)) return failed("cache__pool_set_cache()");

    record.write(to_end ? log.append(size) : log.append_output(size, source));
    store_.append_index(moved);
    return true;
}

/// Damage can hide a live record from the reader. No entry may go on naming a file whose number is about to be reused,
/// so these are copied by position, and a key whose value is gone altogether is deleted.
bool compaction::rescue_stragglers() {
    const uint32_t source = source_fid();
    // The range also covers missing numbers: with source 5 and next file 8, entries that name 5, 6
    // or 7 are rescued.
    const uint32_t next = store_.data.file_after(source).value_or(source + 1);
    // Collected as copies first, because relocating changes the pool that is being walked.
    std::vector<byte_vector> keys;
    store_.pool.for_each([&](cache_entry entry) {
        if (const uint32_t fid = entry.place().at.fid; fid >= source && fid < next) {
            keys.push_back(to_vector(entry.key()));
        }
    });

    for (const byte_vector& key : keys) {
        const cache_entry entry = *store_.pool.get_cache(key);
        const index_record straggler{key, entry.place()};
        const log_file* const file = store_.data.file(straggler.place.at.fid);
        byte_vector value = to_vector(entry.data());
        // A value counts as gone only if its file is missing or too short. A read error on a file
        // that is long enough fails the step instead of deleting the key.
        if (value.empty() && file && straggler.data_end().fpos <= file->size()) {
            value.resize(straggler.place.dlen);
            if (!store_.load_data(straggler, value)) return failed("dps__load_data()");
        }
        if (value.empty()) {
            DPS_ERR("dps__defrag_data", store_.dir, "drops a key whose data at dat[{fid[%08x], fpos[%u]}] is gone",
                    straggler.place.at.fid, straggler.place.at.fpos);
        }
        if (!relocate({key, value}, entry.has_data())) return false;
    }
    return true;
}

bool compaction::finish_data_file() {
    if (!rescue_stragglers()) return false;
    // The copies must be written before the source is removed, or a kill in between would lose
    // both.
    if (!store_.flush()) return failed("dps__flush()");

    const uint32_t source = source_fid();
    const bool last = source == store_.data.end().fid;
    if (!retire_source(store_.data)) return false;
    // The reader has already turned to the next file, so source 5 with next file 8 marks 5, 6 and
    // 7 as freed.
    for (uint32_t fid = source; fid < (last ? source + 1 : source_fid()); ++fid) freed_at_[fid] = store_.index.end();
    if (last) begin_index_phase();
    return true;
}

bool compaction::copy_index_record() {
    const auto record = index_record::parse(source_->record());
    const log_position at = source_->record_position();
    const auto size = static_cast<uint32_t>(source_->record().size());
    // A deletion is needless once its key is in the pool again, since a later record then speaks
    // for the key.
    const bool needed = record.place.dlen != 0 ? live_entry(*source_).has_value()
                                               : at >= keep_deletions_from_ && !store_.pool.get_cache(record.key);

    // Comes before the copy is appended: a task about to read this record is set to the output's
    // end, just where the copy will go, and neither misses nor repeats it.
    tasks_.move_to_output(at);
    if (!needed) return true;
    if (!store_.index.make_output_room(size, at.fid)) return failed("fwrite()");
    std::ranges::copy(source_->record(), store_.index.append_output(size, at.fid).begin());
    return true;
}

bool compaction::finish_index_file() {
    const bool last = source_fid() == store_.index.end().fid;
    const bool by_twin = store_.index.output_is_twin();

    // A saved position in the file would be wrong once the file is gone.
    tasks_.move_to_output({source_fid(), UINT32_MAX});
    if (!store_.flush()) return failed("dps__flush()");
    if (!tasks_.save()) return failed("dps__save_fetch_task()");
    if (!retire_source(store_.index)) return false;

    if (last) end_run();
    // While the output was a twin, only the start of its file could be saved. Now the exact
    // position can; if that fails, the saved start still holds, and the task merely repeats some
    // records.
    if (by_twin && !tasks_.save()) DPS_WARN("dps__defrag_index", store_.dir, "failed when dps__save_fetch_task()");
    return true;
}

/// Also turns the reader to the next file.
bool compaction::retire_source(record_log& log) {
    const uint32_t source = source_fid();
    const uint32_t next = log.file_after(source).value_or(log.end().fid);
    const bool exists = log.file(source) != nullptr;
    if (!log.retire(source)) return failed("remove()");
    files_removed_ += exists;
    // Only after the removal has succeeded, so that a repeated step finds the reader still on this
    // file.
    source_->seek({next, 0});
    return true;
}

}  // namespace jme::dps

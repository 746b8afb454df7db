// Reclaims the space of dead records, in steps between which the store is used as usual. A run copies what is live down
// through the data log, file by file, and then does the same for the index log. Nothing of a run is stored.
#pragma once

#include <map>
#include <optional>

#include "jcore/depository/fetch_tasks.h"
#include "jcore/depository/storage.h"

namespace jme::dps {

class compaction {
public:
    enum class phase { idle, data, index };

    compaction(storage& store, fetch_tasks& tasks) : store_(store), tasks_(tasks) {}

    phase state() const { return phase_; }
    uint32_t runs() const { return runs_; }
    uint32_t files_removed() const { return files_removed_; }

    /// Whether so much of the data log is dead that a run should start by itself.
    bool worthwhile() const;

    /// Starts a run if none is under way, and reads about `budget` bytes. A step that fails can be repeated.
    dps_defrag_status step(uint32_t budget);

    /// In the index phase: where the records begin that are not yet dealt with.
    log_position read_position() const { return source_->position(); }

    /// The entry of the index record that `reader` has just read, if that is its key's latest.
    std::optional<cache_entry> live_entry(const log_reader& reader) const;

private:
    void begin_data_phase();
    void begin_index_phase();
    void end_run();
    bool work(uint32_t budget);
    bool failed(const char* call) const;

    bool copy_data_record();
    bool relocate(const data_record& record, bool with_copy);
    bool rescue_stragglers();
    bool finish_data_file();

    bool copy_index_record();
    bool finish_index_file();

    bool retire_source(record_log& log);
    uint32_t source_fid() const { return source_->position().fid; }

    storage& store_;
    fetch_tasks& tasks_;
    phase phase_ = phase::idle;
    std::optional<log_reader> source_;

    /// Deletions from here on are copied, because an older record of their key may outlast the phase.
    log_position keep_deletions_from_;

    /// For each data file number that this run has freed: where the index log ended then. Earlier index records name
    /// the old file, even if the new one has the same key in the same place.
    std::map<uint32_t, log_position> freed_at_;

    uint32_t runs_ = 0;
    uint32_t files_removed_ = 0;
};

}  // namespace jme::dps

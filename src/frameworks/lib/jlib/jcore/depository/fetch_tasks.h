// The fetch tasks of one store: readers of the index log whose positions are kept in a file.
#pragma once

#include <map>

#include "jcore/depository/log_reader.h"

namespace jme::dps {

class fetch_tasks {
public:
    explicit fetch_tasks(record_log& index) : index_(index) {}

    /// Restores the saved tasks whose positions lie in the index log.
    bool load();
    bool save() const;

    /// A new task at the start of the log, or of a running compaction's output.
    int open(log_view view);
    bool close(int handle);

    bool is_open(int handle) const;
    bool none_open() const { return tasks_.empty(); }

    /// Counts one fetch by an open task.
    log_reader& use(int handle);
    bool save_due() const { return fetch_counts_ % save_interval == 0; }

    /// A compaction has dealt with all before `position`: tasks that are no further go to the end of its output.
    void move_to_output(log_position position);

    /// The compaction's output has become the log.
    void leave_output();

private:
    static constexpr uint32_t slots = 32;
    static constexpr uint32_t save_interval = 0x4000;

    struct task {
        int handle;
        uint32_t stamp;
        log_reader reader;
    };

    static uint32_t slot_of(int handle) { return static_cast<uint32_t>(handle) % slots; }
    void start(int handle, uint32_t stamp, log_position position, log_view view);
    uint32_t slot_to_use() const;
    log_position position_to_save(const log_reader& reader) const;

    record_log& index_;
    std::map<uint32_t, task> tasks_;  // By slot.
    uint32_t use_sequence_ = 0;
    uint32_t fetch_counts_ = 0;
};

}  // namespace jme::dps

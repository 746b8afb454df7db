/*
 * Keeps the open walks over the index log, one reader per slot, and stores their positions in a
 * small file so that they outlast a restart. Opening and closing save at once, while use() changes
 * memory only, and its progress reaches the file with a later save(). During the index phase of a
 * compaction, move_to_output() takes readers from the old files over to the new ones, and
 * leave_output() returns them to the ordinary view at the end.
 */
#include "jcore/depository/fetch_tasks.h"

#include <array>

#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

constexpr const char* file_name = "00000000.dftc";
// Handle, file number, offset and stamp, each a 32-bit little-endian integer.
constexpr size_t record_size = 16;
constexpr uint32_t max_age = 0x0fff'ffff;

}  // namespace

bool fetch_tasks::load() {
    const directory& dir = index_.dir();
    if (!dir.may_exist(file_name)) return true;
    std::array<uint8_t, slots * record_size> content{};
    const os::file file = dir.open(file_name, os::open_mode::read);
    const auto size = file ? file.read_at(0, content) : std::nullopt;
    if (!size) return false;

    // An incomplete record at the end is ignored.
    for (byte_reader in(byte_span(content).first(*size)); in.remaining() >= record_size;) {
        const auto handle = static_cast<int32_t>(in.le32());
        // Braces evaluate from left to right, so the file number is read before the offset, as
        // save() writes them.
        const log_position position{.fid = in.le32(), .fpos = in.le32()};
        const uint32_t stamp = in.le32();
        // All four fields are consumed before this test, so skipping a bad record leaves the
        // reading aligned with the next.
        if (handle <= 0 || position > index_.end()) {
            DPS_WARN("dps__load_fetch_task", dir, "meet a invalid fetch-task[{handle[%d], fid[%u], fpos[%u]}]", handle,
                     position.fid, position.fpos);
            continue;
        }
        start(handle, stamp, position, log_view::source);
        // Continuing from the highest stamp makes every later use count as younger than the loaded
        // ones.
        use_sequence_ = std::max(use_sequence_, stamp);
    }
    return true;
}

bool fetch_tasks::save() const {
    byte_vector content;
    for (const auto& [slot, each] : tasks_) {
        const log_position position = position_to_save(each.reader);
        byte_writer out(content);
        out.le32(static_cast<uint32_t>(each.handle)).le32(position.fid).le32(position.fpos).le32(each.stamp);
    }
    const directory& dir = index_.dir();
    // With no task left the file is removed, or closed tasks would come back on the next load.
    if (content.empty() ? dir.remove(file_name) : dir.replace(file_name, content)) return true;
    DPS_ERR("dps__save_fetch_task", dir, "failed with syserr[%s]", sys_error_text().c_str());
    return false;
}

/// After a kill, a twin's number may name the twin or the file that it shadows. Only the start is right in both.
log_position fetch_tasks::position_to_save(const log_reader& reader) const {
    // A reader at {2, 4096} in a twin is saved as {2, 0}: after a kill the task may repeat records
    // but skips none.
    const log_position position = reader.position();
    const bool in_twin =
        reader.view() == log_view::output && index_.output_is_twin() && position.fid == index_.output_end().fid;
    return in_twin ? log_position{position.fid, 0} : position;
}

int fetch_tasks::open(log_view view) {
    // The handle follows from the slot, so it is never 0, and a reused slot gives out the same
    // handle again.
    const auto handle = static_cast<int>(slots + slot_to_use());
    start(handle, use_sequence_, {}, view);
    // A failed save is logged, but the task is open all the same.
    save();
    return handle;
}

void fetch_tasks::start(int handle, uint32_t stamp, log_position position, log_view view) {
    log_reader reader(index_, record_kind::index);
    reader.seek(position, view);
    // emplace() would leave an existing task in place, so the old one has to go first.
    tasks_.erase(slot_of(handle));
    tasks_.emplace(slot_of(handle), task{handle, stamp, std::move(reader)});
}

/// The first free slot, or else that of the task used or opened last. Stamps come from the use sequence, which goes
/// on from the saved stamps after a reopen, so that the choice is the same then.
uint32_t fetch_tasks::slot_to_use() const {
    uint32_t youngest = 0;
    uint32_t least_age = max_age;
    for (uint32_t slot = 0; slot < slots; ++slot) {
        const auto found = tasks_.find(slot);
        if (found == tasks_.end()) return slot;
        // Unsigned subtraction stays right if the sequence wraps: now 5 and stamp 0xfffffffe give
        // age 7. On equal ages the lowest slot wins.
        if (const uint32_t age = use_sequence_ - found->second.stamp; age < least_age) {
            least_age = age;
            youngest = slot;
        }
    }
    return youngest;
}

bool fetch_tasks::close(int handle) {
    if (!is_open(handle)) return false;
    tasks_.erase(slot_of(handle));
    save();
    return true;
}

bool fetch_tasks::is_open(int handle) const {
    const auto found = tasks_.find(slot_of(handle));
    return found != tasks_.end() && found->second.handle == handle;
}

// Call is_open() first: at() throws for an empty slot, and a wrong handle for a taken slot is not
// noticed here.
log_reader& fetch_tasks::use(int handle) {
    task& used = tasks_.at(slot_of(handle));
    ++fetch_counts_;
    used.stamp = ++use_sequence_;
    return used.reader;
}

void fetch_tasks::move_to_output(log_position position) {
    for (auto& [slot, each] : tasks_) {
        // Includes a reader exactly at `position`, whose next record is the one being dealt with.
        // Readers further on stay in the source until the compaction reaches them.
        if (each.reader.view() == log_view::source && each.reader.position() <= position) {
            each.reader.seek(index_.output_end(), log_view::output);
        }
    }
}

void fetch_tasks::leave_output() {
    for (auto& [slot, each] : tasks_) each.reader.seek(each.reader.position());
}

}  // namespace jme::dps

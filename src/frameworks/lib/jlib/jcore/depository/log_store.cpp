/*
 * Answers gets, sets and walks from a data log, an index log and a pool that holds an entry for
 * each live key and, where there is room, a copy of its value. A set prepares both logs and the
 * pool before it appends the data record, and the index record follows. Gets look up the pool,
 * while walks read the index log and ask the compaction which records are live. Compaction has no
 * thread here: these operations carry it forward in steps, before they look up an entry.
 */
#include "jcore/depository/log_store.h"

#include "jcore/depository/messages.h"
#include "jcore/depository/methods.h"
#include "jcore/depository/recovery.h"

namespace jme::dps {
namespace {

constexpr uint32_t sets_between_defrag_tests = 4096;

// New keys leave these parts of the pool to copies and free space.
constexpr uint32_t warning_share = 5;
constexpr uint32_t rejection_share = 10;

}  // namespace

bool log_store::open() {
    return recover(store_, tasks_);
}

bool log_store::sync() {
    // The tasks are saved only if the flush succeeded, so that no saved position lies beyond what
    // the files hold.
    return store_.flush() && tasks_.save();
}

void log_store::close() {
    // Until this phase ends the index names data that is gone, and the next open would rebuild it and lose the tasks.
    while (compacting_index() && compaction_.step(UINT32_MAX) == dps_defrag_more) continue;
    sync();
}

bool log_store::outside_pool(const char* operation, const char* what, byte_span bytes) const {
    // Making room or filling an entry can move what lies in the pool, so a key or value given as a
    // span into it might change during the operation.
    if (!store_.pool.overlaps(bytes)) return true;
    DPS_ERR(operation, dir(), "input %s buf conflict in in pool-buffer range", what);
    return false;
}

void log_store::defrag_if_due(const char* operation) {
    const bool under_way = compaction_.state() != compaction::phase::idle;
    // A compaction under way advances with each call, but a new one is considered only when the
    // number of sets is a multiple of 4096.
    if (under_way || (set_counts_ % sets_between_defrag_tests == 0 && compaction_.worthwhile())) defrag_step(operation);
}

void log_store::defrag_step(const char* operation) {
    if (compaction_.step(store_.limits.defrag_step) < 0) {
        // A failed step is only logged; the get, set or fetch that ran it goes on.
        DPS_WARN(operation, dir(), "meet error when dps__try_auto_defrag()");
    }
}

/// Gives `entry` a copy of its value, which moves it.
log_store::load_status log_store::load(const char* operation, cache_entry& entry) {
    // The key lies in the entry that set_cache is about to move, so it has to be copied out first.
    key_copy_.assign(entry.key().begin(), entry.key().end());
    const index_record record{key_copy_, entry.place()};
    const auto filled = store_.pool.set_cache(record.key, record.place, true);
    if (!filled) {
        DPS_ERR(operation, dir(), "failed when cache__pool_set_cache()");
        return load_status::no_room;
    }
    // The caller's entry is replaced as well, because the old one no longer describes where the
    // key is.
    entry = *filled;
    if (store_.load_data(record, entry.data())) return load_status::done;
    // The entry already has room for data but no valid bytes in it. Left so, has_data would make
    // the next get hand them out as the value.
    store_.pool.strip_cache(entry);
    DPS_ERR(operation, dir(), "failed when dps__load_data()");
    return load_status::unreadable;
}

log_store::load_status log_store::deliver(const char* operation, uint32_t flag, cache_entry& entry, dps_value& value) {
    // With dps_cached_only an entry without a copy is a success too: a value of 500 bytes that is
    // only in the log gives an empty span and a dlen of 500. It counts as a hit and reads no file.
    if (entry.has_data() || (flag & dps_cached_only)) {
        store_.pool.link_touch(entry);
        ++get_cache_hit_counts_;
    } else if (const load_status status = load(operation, entry); status != load_status::done) {
        return status;
    }
    value = {entry.has_data() ? entry.data() : byte_span(), entry.place().dlen};
    return load_status::done;
}

/// A walk hands out the copy where there is one and else the bytes in the data log, and leaves the pool as it was: a
/// walk over a store larger than its pool would otherwise push out the copies that its users keep reading, and spend
/// most of its time making room.
bool log_store::pass_on(uint32_t flag, const cache_entry& entry, dps_value& value) {
    const uint32_t dlen = entry.place().dlen;
    if (entry.has_data() || (flag & dps_cached_only)) {
        ++get_cache_hit_counts_;
        value = {entry.has_data() ? entry.data() : byte_span(), dlen};
        return true;
    }
    const auto read = store_.read_in_order({entry.key(), entry.place()});
    if (!read) {
        DPS_ERR("dps_fetch", dir(), "failed when dps__load_data()");
        return false;
    }
    value = {*read, dlen};
    return true;
}

int log_store::get(uint32_t flag, byte_span key, dps_value& value) {
    if (!outside_pool("dps_get", "key", key)) return dps_get_invalid;
    // This runs before the lookup, so no entry is held across a compaction step.
    defrag_if_due("dps_get");
    ++get_total_counts_;

    auto entry = store_.pool.get_cache(key);
    if (!entry) return dps_get_absent;
    const load_status status = deliver("dps_get", flag, *entry, value);
    if (status == load_status::done) return 0;
    return status == load_status::no_room ? dps_get_no_room : dps_get_unreadable;
}

int log_store::set(uint32_t flag, byte_span key, byte_span data, dps_set_result& result) {
    if (key.size() > index_record::max_klen) {
        DPS_ERR("dps_set", dir(), "failed with invalid param");
        return dps_set_invalid;
    }
    if (!outside_pool("dps_set", "key", key) || !outside_pool("dps_set", "data", data)) return dps_set_invalid;
    defrag_if_due("dps_set");
    ++set_counts_;

    const uint32_t method = flag & dps_method_mask;
    auto entry = store_.pool.get_cache(key);
    // The place is copied out, because write needs it for a rollback after the pool entry has been
    // overwritten.
    const auto old = entry ? std::optional(entry->place()) : std::nullopt;
    result.existed = old.has_value();
    if (!old && data.empty()) {
        // Deleting a key that is not there succeeds without a record, but a method has nothing to
        // work on.
        if (method == 0) return 0;
        DPS_ERR("dps_set", dir(), "failed with missing both old and new data");
        return dps_set_no_operand;
    }
    // The old value stays, and the caller learns only that it existed; no bytes or length are
    // given back.
    if (old && method == dps_if_absent && !data.empty()) return 0;

    // The new value does not depend on the old one here, so the old one is not loaded. Empty data
    // goes this way as a deletion.
    if (method == 0 || (!old && method == dps_if_absent)) {
        result.dlen_last = static_cast<uint32_t>(data.size());
        return write({key, data}, old, flag & dps_asyn, result.data_last);
    }

    // A method works on the old bytes, so they must be in the pool first. The two failures get
    // codes of their own, which tell a full pool from an unreadable log.
    if (entry && !entry->has_data()) {
        const load_status status = load("dps_set", *entry);
        if (status == load_status::no_room) return dps_set_no_room_for_old;
        if (status == load_status::unreadable) return dps_set_old_unreadable;
    }
    const auto computed = calc_data(method, entry ? entry->data() : byte_span(), data);
    if (!computed) return set_failed(dps_set_method_failed, "dps__calc_data");
    result.dlen_last = data.empty() ? 0 : computed->size;
    // If the method changed nothing, no record is appended.
    return computed->changed ? write({key, computed->value()}, old, flag & dps_asyn, result.data_last) : 0;
}

/// Everything that can fail comes before the record is appended, except a direct write, which is taken back.
int log_store::write(const data_record& record, std::optional<data_place> old, bool asyn, byte_span& stored) {
    if (!has_place(record)) return set_failed(dps_set_no_room, "dps__save_data_calc_fpos");
    // Only new keys are held to the threshold; replacing or deleting a known key stays possible
    // when the pool is nearly full.
    if (!old && !admits_new_key()) return dps_set_no_room;
    const uint32_t size = record.size();
    if (!store_.data.make_room(size)) return set_failed(dps_set_data_unwritten, "dps__save_data");
    // The end is read after make_room, so that the index names the spot where the append below
    // puts the record.
    const index_record index{record.key, {store_.data.end(), record.dlen()}};
    if (!store_.index.make_room(index.size())) return set_failed(dps_set_index_unwritten, "dps__save_index");

    std::span<uint8_t> copy;
    // For a deletion the pool is left alone until the data record is certain, so a failed flush
    // has nothing to restore.
    if (!record.data.empty()) {
        const auto entry = store_.pool.set_cache(index.key, index.place, true);
        if (!entry) return set_failed(dps_set_no_room, "cache__pool_set_cache");
        copy = entry->data();
        std::ranges::copy(record.data, copy.begin());
    }

    // While the index is compacted, its stale records could make the next open start its replay too far on.
    const bool index_at_once = compacting_index();
    record.write(store_.data.append(size));
    // A dps_asyn record may wait in memory, unless the index is being compacted or the record is
    // larger than hold_size.
    if ((!asyn || index_at_once || size > store_.limits.hold_size) && !store_.data.flush()) {
        // The record is withdrawn before the pool goes back to the old place, so log and pool
        // agree again on the state before the set.
        store_.data.retract(size);
        if (!copy.empty()) roll_back(record.key, old);
        return set_failed(dps_set_data_unwritten, "dps__save_data");
    }
    // From here on the data record stands, and the deletion may show in the pool.
    if (copy.empty()) store_.pool.del_cache(record.key);
    store_.dat_total_size += size;
    store_.append_index(index);
    if (index_at_once && !store_.flush()) return set_failed(dps_set_index_unwritten, "dps__save_index");
    // The caller gets the pool's copy, which is empty after a deletion.
    stored = copy;
    return 0;
}

bool log_store::has_place(const data_record& record) const {
    // The size is worked out in 64 bits and limited first, because write holds it in 32.
    const uint64_t size = data_record::size_for(record.key.size(), record.data.size());
    if (size > max_data_record) {
        DPS_ERR("dps__save_data_calc_fpos", dir(), "failed with overflow data-size[%s > (max:%u)]",
                std::to_string(size).c_str(), max_data_record);
        return false;
    }
    if (store_.data.has_place(record.size())) return true;
    DPS_ERR("dps__save_data_calc_fpos", dir(), "failed with overflow dat-file[%08x >= %08x]", fid_max + 1, fid_max + 1);
    return false;
}

bool log_store::admits_new_key() const {
    const uint32_t room = store_.pool.room();
    // With a cache of 1000, a room of 99 refuses the key, 100 to 199 admits it with a warning, and
    // 200 or more admits it silently.
    if (room < cache_size_ / rejection_share) {
        DPS_ERR("dps_set", dir(), "failed: cache reach reject threshold[%u/%u]", room, cache_size_);
        return false;
    }
    if (room < cache_size_ / warning_share) {
        DPS_WARN("dps_set", dir(), "cache reach warning threshold[%u/%u]", room, cache_size_);
    }
    return true;
}

void log_store::roll_back(byte_span key, std::optional<data_place> old) {
    // Only the place is restored, not the bytes of the old copy. For a key that was new, an empty
    // place is applied.
    if (store_.apply({key, old.value_or(data_place{})})) return;
    DPS_ERR("dps_set", dir(), "failed when cache__pool_set_cache() for cache-pool rollback, dead thing!!!");
}

int log_store::set_failed(int code, const char* call) const {
    DPS_ERR("dps_set", dir(), "failed when %s()", call);
    return code;
}

int log_store::fetch_open() {
    // While the index is compacted, the records already dealt with are represented by the output.
    // A new walk starts there and crosses to the source later, in next_live_entry.
    return tasks_.open(compacting_index() ? log_view::output : log_view::source);
}

int log_store::fetch_close(int handle) {
    if (tasks_.close(handle)) {
        // Other walks may still be reading through the window, so it goes only with the last task.
        if (tasks_.none_open()) store_.close_window();
        return 0;
    }
    DPS_ERR("dps_fetch_close", dir(), "failed with unknown-handle");
    return dps_fetch_unknown_handle;
}

int log_store::fetch(int handle, uint32_t flag, byte_span& key, dps_value& value) {
    if (!tasks_.is_open(handle)) {
        DPS_ERR("dps_fetch", dir(), "failed with unkown fetch-handle");
        return dps_fetch_unknown_handle;
    }
    // A walk helps a running compaction along but never starts one.
    if (compaction_.state() != compaction::phase::idle) defrag_step("dps_fetch");

    // A task must not get ahead of the files: its position may be saved at any time.
    if (!store_.flush()) {
        DPS_ERR("dps_fetch", dir(), "meet error when dps__flush()");
        return dps_fetch_flush_failed;
    }
    ++get_total_counts_;

    std::optional<cache_entry> entry;
    int result = next_live_entry(tasks_.use(handle), entry);
    if (result == 0) {
        if (pass_on(flag, *entry, value)) {
            // The key points into the pool entry, so it lasts no longer than that entry stays in
            // place.
            key = entry->key();
        } else {
            // The reader is already behind this record, so the next fetch goes on with the one
            // after it.
            result = dps_fetch_data_unreadable;
        }
    }
    // Positions are saved once in 0x4000 = 16,384 fetches, and a failure to save does not change
    // the result of this one.
    if (tasks_.save_due() && !tasks_.save()) DPS_WARN("dps_fetch", dir(), "failed when dps__save_fetch_task()");
    return result;
}

// Reads on until a record turns out to be live, so one fetch may pass over many stale ones.
int log_store::next_live_entry(log_reader& reader, std::optional<cache_entry>& entry) {
    while (!entry) {
        const read_status status = reader.next();
        if (status == read_status::end) {
            if (reader.view() == log_view::source) return dps_fetch_end;
            // The output is read through, and the walk continues in the source where the
            // compaction has got to. What lies before that point was covered by the output, and
            // starting earlier would hand out keys twice.
            reader.seek(compaction_.read_position());
            continue;
        }
        if (status != read_status::record) {
            DPS_WARN("dps_fetch", dir(), "failed when dps__fetch()");
            // The reader has not moved past such a record, so a repeated fetch meets the same spot
            // again.
            return dps_fetch_index_unreadable;
        }
        if (const auto record = index_record::parse(reader.record()); !record.plausible()) {
            DPS_WARN("dps_fetch", dir(),
                     "failed when idx check() idx[{size[%zu], klen[%zu], dfid[%u], dfpos[%u], dlen[%u]}] at "
                     "idx[{fid[%u], fpos[%u]}]",
                     reader.record().size(), record.key.size(), record.place.at.fid, record.place.at.fpos,
                     record.place.dlen, reader.record_position().fid, reader.record_position().fpos);
            return dps_fetch_record_refused;
        }
        lookahead_.advance(reader, store_.pool);
        // An empty entry means that the record is not live, and the loop takes the next one.
        entry = compaction_.live_entry(reader);
    }
    return 0;
}

}  // namespace jme::dps

/*
 * Checks arguments and passes each call on to the one backend that the depository owns, `logs_` or
 * `files_`. dps_create() locks the directory before it builds either, and the lock travels with
 * the directory into the store. Get and set serve both backends; the rest need logs and answer
 * with an error code for a file store. Output parameters of get, set and fetch are cleared before
 * anything can fail, so a caller never sees results of an earlier call.
 */
#include "jcore/depository/depository.h"

#include "jcore/depository/file_store.h"
#include "jcore/depository/log_store.h"
#include "jcore/depository/messages.h"
#include "jcore/depository/methods.h"

namespace jme {
namespace {

int unknown_item(const char* operation, const dps::directory& dir) {
    DPS_ERR(operation, dir, "failed with unkonwn item");
    return -1;
}

}  // namespace

std::unique_ptr<depository> dps_create(std::string_view key_type, std::string_view path, uint32_t hash_bucket_counts,
                                       uint32_t cache_size, const dps_limits& limits) {
    const auto failed = [&](const char* reason) {
        JME_ERR("dps_create(key_type[%.*s], path[%.*s], hash_bucket_counts[%u], cache_size[%u]) failed %s.",
                JME_SV(key_type), JME_SV(path), hash_bucket_counts, cache_size, reason);
        return nullptr;
    };
    const auto is = [&](std::string_view type) { return equals_nocase(key_type, type); };
    // A step of 0 bytes would let a compaction read nothing and so never end.
    const bool limits_valid = limits.file_size <= dps::max_file_size && limits.defrag_step != 0;
    // An empty path has to be refused before `directory` is constructed, which looks at the last
    // character.
    if (path.empty() || !limits_valid || !(is("string") || is("binary") || is("int") || is("file"))) {
        return failed("with invalid param");
    }

    dps::directory dir(path);
    if (!dir.lock()) {
        DPS_ERR("dps_create", dir, "failed when lock(%s) with syserr[%s]: is another store open on the directory?",
                dps::lock_name.data(), sys_error_text().c_str());
        return nullptr;
    }
    // The pool sizes and limits have no effect on a file store, though the limits were checked
    // above.
    if (is("file")) return std::make_unique<depository>(std::make_unique<dps::file_store>(std::move(dir)));

    // "int" keys are handled as binary ones.
    const auto kind = is("string") ? dps::key_kind::string : dps::key_kind::binary;
    auto pool = dps::cache_pool::create(cache_size, hash_bucket_counts, kind);
    if (!pool) return failed("when cache__pool_create()");
    auto logs = std::make_unique<dps::log_store>(std::move(dir), std::move(*pool), cache_size, limits);
    // A store that fails to open is destroyed here without becoming a depository, so the close()
    // in the destructor below is not run for it.
    return logs->open() ? std::make_unique<depository>(std::move(logs)) : nullptr;
}

// Takes over ownership, so the caller has to move the pointer in; a null one is fine.
int dps_destroy(std::unique_ptr<depository> store) {
    store.reset();
    return 0;
}

depository::depository(std::unique_ptr<dps::log_store> logs) : logs_(std::move(logs)) {}
depository::depository(std::unique_ptr<dps::file_store> files) : files_(std::move(files)) {}

depository::~depository() {
    // An exception that left the destructor would end the process.
    try {
        if (logs_) logs_->close();
    } catch (const std::exception& error) {
        DPS_ERR("dps_destroy", logs_->dir(), "failed with %s", error.what());
    }
}

// Callers test the file store first where it has an answer of its own, so getting here with
// `files_` means a bad argument or an operation that it lacks. One message covers both.
dps::log_store* depository::logs_for(const char* operation, bool arguments_valid) const {
    if (logs_ && arguments_valid) return logs_.get();
    DPS_ERR(operation, logs_ ? logs_->dir() : files_->dir(), "failed with invalid param");
    return nullptr;
}

int dps_get(depository& store, uint32_t flag, byte_span key, dps_value& value) {
    value = {};
    if (store.files_ && !key.empty()) return store.files_->get(key, value);
    auto* const logs = store.logs_for("dps_get", !key.empty());
    return logs ? logs->get(flag, key, value) : dps_get_invalid;
}

int dps_set(depository& store, uint32_t flag, byte_span key, byte_span data, dps_set_result* result) {
    dps_set_result unwanted;
    dps_set_result& outcome = result ? *result : unwanted;
    outcome = {};
    // The mask strips `dps_asyn` before the method is compared: dps_max | dps_asyn is 25, and 25 &
    // 0x7e gives 24, the same method as without it.
    const bool valid = !key.empty() && (flag & dps_method_mask) < dps::method_slots;
    if (store.files_ && valid) return store.files_->set(flag, key, data, outcome);
    auto* const logs = store.logs_for("dps_set", valid);
    return logs ? logs->set(flag, key, data, outcome) : dps_set_invalid;
}

int dps_sync(depository& store) {
    // Unlike its neighbours, this answers -1 for a file store without logging anything.
    return store.logs_ && store.logs_->sync() ? 0 : -1;
}

int dps_defrag(depository& store, uint32_t budget) {
    // A budget of 0 is refused, since a step would make no progress and yet report that there is
    // more to do.
    auto* const logs = store.logs_for("dps__defrag", budget != 0);
    return logs ? logs->defrag(budget) : dps_defrag_invalid;
}

int dps_fetch_open(depository& store) {
    auto* const logs = store.logs_for("dps_fetch_open");
    return logs ? logs->fetch_open() : dps_fetch_invalid;
}

int dps_fetch_close(depository& store, int handle) {
    auto* const logs = store.logs_for("dps_fetch_close", handle > 0);
    return logs ? logs->fetch_close(handle) : dps_fetch_invalid;
}

int dps_fetch(depository& store, int handle, uint32_t flag, byte_span& key, dps_value& value) {
    key = {};
    value = {};
    auto* const logs = store.logs_for("dps_fetch", handle > 0);
    return logs ? logs->fetch(handle, flag, key, value) : dps_fetch_invalid;
}

int dps_query(const depository& store, dps_item item, dps_item_value& value) {
    const auto* const logs = store.logs_for("dps_query");
    if (!logs) return -1;
    const auto found = logs->query(item);
    // `value` keeps its old content when the item is unknown.
    if (!found) return unknown_item("dps_query", logs->dir());
    value = *found;
    return 0;
}

int dps_query_set(depository& store, dps_item item, uint64_t /*value*/) {
    const auto* const logs = store.logs_for("dps_query_set");
    if (!logs) return -1;
    return item == dps_item::defrag_suspended ? 0 : unknown_item("dps_query_set", logs->dir());
}

int dps_dump(const depository& store) {
    const auto* const logs = store.logs_for("dps_query");
    if (!logs) return -1;
    logs->dump();
    return 0;
}

// Only the pool is examined, not the files on disk. `caller` is filled in where the call is
// written, so the log points there rather than here.
int dps_check(const depository& store, std::source_location caller) {
    if (!store.logs_) {
        DPS_ERR_AT(caller, "dps_check(path[%s]) failed when with invalid param.", store.files_->dir().path().c_str());
        return -1;
    }
    if (store.logs_->pool().check(dps::check_level::entries, caller) == 0) return 0;
    DPS_ERR_AT(caller, "dps_check(path[%s]) failed when cache__pool_check().", store.logs_->dir().path().c_str());
    return -3;
}

}  // namespace jme

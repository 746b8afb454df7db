#include "jmedia/object.h"

#include "jcore/log/printf_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

struct kind_entry {
    const char* name;
    const char* live_magic;
    const char* dead_magic;
    std::atomic<int32_t> live = 0;
    std::atomic<int32_t> history = 0;
};

constinit kind_entry kinds[media_kind_count] = {
    {"null", "null", "NULL"},       {"type", "type", "TYPE"},          {"params", "mprm", "MPRM"},
    {"capability", "mcap", "MCAP"}, {"name", "mnam", "MNAM"},          {"module", "mmod", "MMOD"},
    {"factory", "mfct", "MFCT"},    {"channel_class", "mcls", "MCLS"}, {"channel", "mchl", "MCHL"},
    {"ostream", "most", "MOST"},    {"istream", "mist", "MIST"},       {"sample", "msmp", "MSMP"},
};

kind_entry& entry_of(media_kind kind) {
    return kinds[static_cast<int>(kind)];
}

// Freeing an object releases its parent, so a module may go while its last children are still half freed. The leak
// report waits for the outermost of them. Under the graph lock.
int frees_under_way = 0;
bool module_was_freed = false;

void report_leaks() {
    if (entry_of(media_kind::module).live > 0) return;  // the counts are those of the whole process
    for (const kind_entry& kind : kinds) {
        if (const int32_t live = kind.live; live != 0) {
            JME_WARN("media___module_destroy() media %s[%d] his-counts[%d] maybe lost.", kind.name, live,
                     kind.history.load());
        }
    }
}

}  // namespace

const char* media_kind_name(media_kind kind) {
    return entry_of(kind).name;
}

media_kind_counts media_kind_census(media_kind kind) {
    return {entry_of(kind).live, entry_of(kind).history};
}

media_census_entry::media_census_entry(media_kind kind) : kind_(kind) {
    entry_of(kind).live.fetch_add(1, std::memory_order_relaxed);
    entry_of(kind).history.fetch_add(1, std::memory_order_relaxed);
}

media_census_entry::~media_census_entry() {
    entry_of(kind_).live.fetch_sub(1, std::memory_order_relaxed);
}

// In both, the record that goes is freed after the mutex has been left.
void media_slot::set(std::shared_ptr<void> record) {
    const std::lock_guard lock(mutex_);
    if (!closed_) record_.swap(record);
}

void media_slot::close() {
    std::shared_ptr<void> record;
    const std::lock_guard lock(mutex_);
    closed_ = true;
    record_.swap(record);
}

const char* media_object::magic() const {
    return alive() ? entry_of(kind()).live_magic : entry_of(kind()).dead_magic;
}

void log_destroyed_twice(const media_object& object, const std::string& description) {
    JME_ERR("media_%s_destroy(%s) invalid param.", object.kind_name(), description.c_str());
}

void media_object::release() const {
    // Only the last hold needs the lock: its parent's list is then the one way left to reach the object.
    for (int32_t count = use_count_.load(std::memory_order_relaxed); count > 1;) {
        if (use_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
    }
    const graph_lock lock;
    if (--use_count_ > 0 || alive()) return;

    module_was_freed |= kind() == media_kind::module;
    ++frees_under_way;
    delete this;
    if (--frees_under_way == 0 && std::exchange(module_was_freed, false)) report_leaks();
}

}  // namespace jme

#include "jcore/depository/recovery.h"

#include <charconv>

#include "jcore/depository/messages.h"
#include "jcore/sys/dir.h"

namespace jme::dps {
namespace {

constexpr size_t fid_digits = 8;

/// The number that a name begins with, in exactly the form that the store writes.
std::optional<uint32_t> leading_fid(std::string_view name) {
    if (name.find_first_not_of("0123456789abcdef") != fid_digits) return std::nullopt;
    uint32_t fid = 0;
    std::from_chars(name.data(), name.data() + fid_digits, fid, 16);
    return fid;
}

class recovery {
public:
    recovery(storage& store, fetch_tasks& tasks) : store_(store), dir_(store.dir), tasks_(tasks) {}

    bool run() {
        if (!check_files()) return failed("dps__check_files");
        const outcome index = load_index_file();
        if (index == outcome::failed || (index == outcome::damaged && !discard_index())) {
            return failed("dps__load_index_file");
        }
        // Before the replay lengthens the index, which would make positions look right that were saved for another.
        if (!tasks_.load()) return failed("dps__load_fetch_task");
        if (!replay_data_log()) return failed("dps__replay_data_log");
        return store_.flush() || failed("dps__flush");
    }

private:
    enum class outcome { sound, damaged, failed };

    bool failed(const char* step) const {
        DPS_ERR("dps_create", dir_, "failed when %s()", step);
        return false;
    }

    bool check_files() {
        const auto listing = dir_open(dir_.path());
        if (!listing) {
            DPS_ERR("dps__check_files", dir_, "failed when dps__dir_open()");
            return false;
        }
        std::vector<std::string> names;
        while (auto name = dir_read(*listing)) names.push_back(std::move(*name));
        return std::ranges::all_of(names, [this](const std::string& name) { return check_file(name); });
    }

    bool check_file(const std::string& name) {
        const auto fid = leading_fid(name);
        if (!fid) return true;
        record_log& log = name.ends_with(data_extension) ? store_.data : store_.index;
        const std::string proper = log.name_of(*fid);
        const bool is_twin = name == proper + std::string(twin_suffix);
        if (name != proper && !is_twin) return true;

        if (*fid > fid_max) {
            DPS_ERR("dps__check_files", dir_, "meet a overflow file[%s] > fid_max[%08x]", name.c_str(), fid_max);
            return true;
        }
        if (is_twin && dir_.may_exist(proper)) {
            DPS_ERR("dps__check_files", dir_,
                    "meet tmp-file[%s] rename() failed with syserr[File exists] so remove it.", name.c_str());
            dir_.remove(name);
            return true;
        }
        return (!is_twin || dir_.rename(name, proper)) && adopt(log, *fid);
    }

    /// A file that cannot be measured fails the open. Passing over it would hide its keys and give its number away.
    bool adopt(record_log& log, uint32_t fid) const {
        const os::file file = dir_.open(log.name_of(fid), os::open_mode::update);
        const auto size = file ? file.size() : std::nullopt;
        if (!size) {
            DPS_ERR("dps__check_files", dir_, "getfilesz[%s] failed with syserr[%s]", log.name_of(fid).c_str(),
                    sys_error_text().c_str());
            return false;
        }
        log.adopt(fid, static_cast<uint32_t>(std::min<uint64_t>(*size, max_file_size)));
        return true;
    }

    outcome load_index_file() {
        log_reader reader(store_.index, record_kind::index);
        read_status status{};
        while ((status = reader.next()) == read_status::record) {
            if (const outcome result = load(reader); result != outcome::sound) return result;
        }
        const log_position stop = reader.position();
        if (status != read_status::end) {
            DPS_ERR("dps__load_index_file", dir_, "failed when dps__fetch() at idx[{fid[%08x], fpos[%u]}]", stop.fid,
                    stop.fpos);
            suspect_fid_ = stop.fid;
            return status == read_status::oversized ? outcome::damaged : outcome::failed;
        }
        if (!store_.index.cut_tail(stop.fpos)) return outcome::failed;
        store_.idx_total_size = store_.index.size();
        return check_furthest();
    }

    outcome load(const log_reader& reader) {
        const auto record = index_record::parse(reader.record());
        const log_position at = reader.record_position();
        const log_position named = record.place.at;
        if (const log_position end = store_.data.end(); !record.plausible() || record.data_end() > end) {
            DPS_ERR("dps__load_index_file", dir_,
                    "failed when check data at idx[{fid[%08x], fpos[%u], size[%zu]}] with dat{fid[%u],fpos[%u]} "
                    "tbl[{fid[%u],fpos[%u]}]",
                    at.fid, at.fpos, reader.record().size(), named.fid, named.fpos, end.fid, end.fpos);
            suspect_fid_ = at.fid;
            return outcome::damaged;
        }
        if (!store_.apply(record)) {
            DPS_ERR("dps__load_index_file", dir_,
                    "failed when cache__pool_set_cache() at idx[{fid[%08x], fpos[%u], size[%zu]}]", at.fid, at.fpos,
                    reader.record().size());
            return outcome::failed;
        }
        // Of records that end at the same place, the later: a stale one may name a place inside a value that the
        // later one wrote, where the bytes only look like a record.
        if (record.data_end() >= replay_start_) {
            furthest_ = named;
            replay_start_ = record.data_end();
            suspect_fid_ = at.fid;
        }
        return outcome::sound;
    }

    /// After a kill during a compaction, the index may name places of a data log that has since been rewritten. The
    /// replay may start behind the furthest of them only if a record of that size is really there.
    outcome check_furthest() {
        log_file* const file = store_.data.file(furthest_.fid);
        if (!file || replay_start_ == furthest_) return outcome::sound;
        if (replay_start_.fpos > file->size()) return outcome::damaged;

        furthest_record_.resize(replay_start_.fpos - furthest_.fpos);
        if (!file->read(furthest_.fpos, furthest_record_)) return outcome::failed;
        return data_record::declared_size(furthest_record_) == furthest_record_.size() ? outcome::sound
                                                                                       : outcome::damaged;
    }

    bool discard_index() {
        DPS_ERR("dps_create", dir_,
                "failed when dps__load_index_file() with data error, delete fetch tasks and rebuild index file");
        store_.pool.reset();
        store_.idx_total_size = 0;
        replay_start_ = {};
        furthest_record_.clear();

        // The file that shows the damage goes last, or a kill would leave a remainder that looks sound.
        return tasks_.save() && store_.index.clear(suspect_fid_);
    }

    bool replay_data_log() {
        if (!replay_furthest()) return false;
        log_position whole_end = replay_start_;
        log_reader reader(store_.data, record_kind::data, replay_start_);
        read_status status{};
        while ((status = reader.next()) == read_status::record) {
            const auto record = data_record::parse(reader.record());
            if (!replay({record.key, {reader.record_position(), record.dlen()}})) return false;
            whole_end = reader.position();
        }
        if (status != read_status::end) {
            DPS_ERR("dps__replay_data_log", dir_, "failed when dps__fetch_data() at dat[{fid[%08x], fpos[%u]}]",
                    reader.position().fid, reader.position().fpos);
            return false;
        }
        if (!store_.data.cut_tail(whole_end.fid == store_.data.end().fid ? whole_end.fpos : 0)) return false;
        store_.dat_total_size = store_.data.size();
        return true;
    }

    /// The furthest record may be a new one that only happens to fill the place that a stale index record names.
    bool replay_furthest() {
        if (furthest_record_.empty()) return true;
        const auto data = data_record::parse(furthest_record_);
        const index_record record{data.key, {furthest_, data.dlen()}};
        const bool known = data.dlen() != 0 ? store_.live_entry(record).has_value() : !store_.pool.get_cache(data.key);
        return known || replay(record);
    }

    bool replay(const index_record& record) {
        const auto failed_at = [&](const char* call) {
            DPS_ERR("dps__replay_data_log", dir_, "failed when %s at file[{fid[%u], fpos[%u]}]", call,
                    record.place.at.fid, record.place.at.fpos);
            return false;
        };
        if (record.key.size() > index_record::max_klen) {
            failed_at("dps__save_index()");
            return true;  // No set of such a key has ever succeeded, and it must not lock the store for good.
        }
        if (!store_.apply(record)) return failed_at("cache__pool_set_cache()");
        if (!store_.index.make_room(record.size())) return failed_at("dps__save_index()");
        store_.append_index(record);
        return true;
    }

    storage& store_;
    const directory& dir_;
    fetch_tasks& tasks_;

    log_position furthest_;      // The last record of the data log that the index names,
    log_position replay_start_;  // its end,
    byte_vector furthest_record_;
    uint32_t suspect_fid_ = 0;  // and the index file that names it or shows damage.
};

}  // namespace

bool recover(storage& store, fetch_tasks& tasks) {
    return recovery(store, tasks).run();
}

}  // namespace jme::dps

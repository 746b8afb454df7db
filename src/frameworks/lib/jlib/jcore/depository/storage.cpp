#include "jcore/depository/storage.h"

#include "jcore/depository/messages.h"

namespace jme::dps {

void storage::append_index(const index_record& record) {
    const uint32_t size = record.size();
    record.write(index.append(size));
    idx_total_size += size;
}

bool storage::apply(const index_record& record) {
    if (record.place.dlen != 0) return pool.set_cache(record.key, record.place, false).has_value();
    pool.del_cache(record.key);
    return true;
}

std::optional<cache_entry> storage::live_entry(const index_record& record) const {
    const auto entry = pool.get_cache(record.key);
    return entry && entry->place() == record.place ? entry : std::nullopt;
}

bool storage::load_data(const index_record& record, std::span<uint8_t> out) {
    const log_position at = record.place.at;
    log_file* const file = data.file(at.fid);
    if (!file || record.data_end().fpos > file->size()) {
        DPS_ERR("dps__load_data", dir, "failed with invalid pos(max{fid[%u], pos[%u]})", at.fid,
                file ? file->size() : 0);
        return false;
    }
    return file->read(at.fpos + data_record::head_size + static_cast<uint32_t>(record.key.size()), out);
}

}  // namespace jme::dps

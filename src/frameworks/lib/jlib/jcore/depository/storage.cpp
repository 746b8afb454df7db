#include "jcore/depository/storage.h"

#include <algorithm>

#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

/// What a walk reads of the data log at once, as its fetch tasks read the index log.
constexpr size_t window_chunk = 0x10'0000;

/// Where the value begins, behind the head and the key of its data record.
uint32_t value_position(const index_record& record) {
    return record.place.at.fpos + data_record::head_size + static_cast<uint32_t>(record.key.size());
}

}  // namespace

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

log_file* storage::data_file_of(const index_record& record) {
    const log_position at = record.place.at;
    log_file* const file = data.file(at.fid);
    if (file && record.data_end().fpos <= file->size()) return file;
    DPS_ERR("dps__load_data", dir, "failed with invalid pos(max{fid[%u], pos[%u]})", at.fid, file ? file->size() : 0);
    return nullptr;
}

bool storage::load_data(const index_record& record, std::span<uint8_t> out) {
    log_file* const file = data_file_of(record);
    return file && file->read(value_position(record), out);
}

std::optional<byte_span> storage::read_in_order(const index_record& record) {
    log_file* const file = data_file_of(record);
    if (!file) return std::nullopt;
    const uint32_t from = value_position(record);
    const uint32_t size = record.place.dlen;
    const bool inside = window_.fid == record.place.at.fid && window_.retirements == data.retirements() &&
                        from >= window_.fpos && from - window_.fpos + size <= window_.bytes.size();
    if (!inside) {
        window_.bytes.resize(std::max<size_t>(size, std::min<size_t>(window_chunk, file->size() - from)));
        if (!file->read(from, window_.bytes)) {
            window_.bytes.clear();
            return std::nullopt;
        }
        window_.fid = record.place.at.fid;
        window_.fpos = from;
        window_.retirements = data.retirements();
    }
    return byte_span(window_.bytes).subspan(from - window_.fpos, size);
}

}  // namespace jme::dps

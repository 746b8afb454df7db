// What a store tells about itself.
#include "jcore/depository/log_store.h"
#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

struct dump_line {
    const char* name;
    dps_item item;
    const char* suffix = "";
};

constexpr dump_line dump_lines[] = {
    {"key_type", dps_item::key_type},
    {"path", dps_item::path},
    {"hash_bucket_counts", dps_item::hash_bucket_counts},
    {"hash_levels", dps_item::hash_levels},
    {"cache_counts", dps_item::cache_counts},
    {"cache_his_counts", dps_item::cache_his_counts},
    {"cache_link_counts", dps_item::cache_link_counts},
    {"cache_pool_size", dps_item::cache_pool_size, " B"},
    {"pool_used_size", dps_item::pool_used_size, " B"},
    {"cache_his_size", dps_item::cache_his_size, " B"},
    {"free_total_counts", dps_item::free_total_counts},
    {"defrag_counts", dps_item::defrag_counts},
    {"key_total_size", dps_item::key_total_size},
    {"data_valid_size", dps_item::data_valid_size, " B"},
    {"data_cached_size", dps_item::data_cached_size},
    {"idx_total_size", dps_item::idx_total_size, " B"},
    {"dat_total_size", dps_item::dat_total_size, " B"},
    {"dat_fid", dps_item::dat_fid},
    {"get_total_counts", dps_item::get_total_counts},
    {"get_cache_hit_counts", dps_item::get_cache_hit_counts},
    {"set_counts", dps_item::set_counts},
    {"dat_defrag_counts", dps_item::dat_defrag_counts},
    {"dat_defrag_block_counts", dps_item::dat_defrag_block_counts},
};

constexpr size_t separator_width = 53;

std::string value_text(const dps_item_value& value) {
    if (const auto* number = std::get_if<uint64_t>(&value)) return std::to_string(*number);
    if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
    return format("%p", static_cast<const void*>(std::get<std::span<const uint32_t>>(value).data()));
}

}  // namespace

std::optional<dps_item_value> log_store::query(dps_item item) const {
    const pool_header& header = pool().header();
    const auto number = [](uint64_t value) { return dps_item_value(value); };
    switch (item) {
        case dps_item::key_type: return std::string_view(pool().kind() == key_kind::string ? "string" : "binary");
        case dps_item::path: return std::string_view(dir().path());
        case dps_item::hash_bucket_counts: return number(header.hash_bucket_counts);
        case dps_item::hash_levels: return std::span<const uint32_t>(header.hash_levels);
        case dps_item::cache_counts: return number(header.cache_counts);
        case dps_item::cache_his_counts: return number(header.cache_his_counts);
        case dps_item::cache_pool_size: return number(header.cache_pool_size);
        case dps_item::pool_used_size: return number(header.cache_pool_size - header.free_size_4 * unit);
        case dps_item::cache_his_size: return number(header.cache_his_size * unit);
        case dps_item::cache_link_counts: return number(header.cache_link_counts);
        case dps_item::free_total_counts: return number(header.free_total_counts);
        case dps_item::key_total_size: return number(header.key_total_size);
        case dps_item::data_valid_size: return number(header.data_valid_size);
        case dps_item::data_cached_size: return number(header.data_cached_size);
        case dps_item::defrag_counts: return number(header.defrag_counts);
        case dps_item::idx_total_size: return number(store_.idx_total_size);
        case dps_item::dat_total_size: return number(store_.dat_total_size);
        case dps_item::dat_fid: return number(store_.data.end().fid);
        case dps_item::get_total_counts: return number(get_total_counts_);
        case dps_item::get_cache_hit_counts: return number(get_cache_hit_counts_);
        case dps_item::set_counts: return number(set_counts_);
        case dps_item::dat_defrag_counts: return number(compaction_.runs());
        case dps_item::dat_defrag_block_counts: return number(compaction_.files_removed());
        case dps_item::defrag_suspended: return number(0);  // It can be cleared, but nothing sets it.
    }
    return std::nullopt;
}

void log_store::dump() const {
    const std::string separator = std::string(separator_width, '-') + '\n';
    std::string text = separator + "dump statistic[" + dir().path() + "]\n" + separator;
    for (const dump_line& line : dump_lines) {
        text += format("%-24s: %s%s\n", line.name, value_text(*query(line.item)).c_str(), line.suffix);
    }
    printf_ex_print("%s%s", text.c_str(), separator.c_str());
}

}  // namespace jme::dps

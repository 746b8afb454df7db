#include "jcore/pack/pack_http.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record_filler.h"
#include "jcore/pack/text_output.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

constexpr std::string_view count_suffix = "__x_countz_";
constexpr size_t max_path = 1024;

/// How far a search looks on before it turns to the index of the names.
constexpr size_t look_ahead = 16;

/// Beside a member's name: the '_' before it, and the count suffix or an index (which is no longer) with a NUL.
constexpr size_t path_reserve = 1 + count_suffix.size() + 1;

class param_reader {
public:
    param_reader(record_filler& filler, std::span<const http_param> params) : filler_(filler), params_(params) {}

    /// Reads the struct at `path`, searching the parameters from `cursor` on.
    bool read_members(const pack_def& def, std::string_view path, size_t cursor, uint8_t* record) {
        for (const pack_def_member& member : def.members) {
            if (path.size() + member.name.size() + path_reserve > max_path) {
                return filler_.fail(def, format("http param path overflow max[%zu]", max_path));
            }
            if (!read_member(def, member, extend(path, member.name), cursor, record)) return false;
        }
        return true;
    }

private:
    /// A text value by the hash of its name.
    struct named_param {
        uint64_t hash;
        size_t index;
    };

    struct member_params {
        std::optional<size_t> first_value;
        uint64_t count = 0;
    };

    /// All paths are beginnings of one buffer, so extending one leaves the shorter ones as they are.
    template <class Step>
    std::string_view extend(std::string_view path, const Step& step) {
        text_output out(std::span<char>(path_).subspan(path.size()));
        out << (path.empty() ? "" : "_") << step;
        return {path_.data(), path.size() + out.size()};
    }

    uint64_t read_count(const pack_def& def, const http_param& param) const {
        const auto count = str_to_int64(param.value);
        if (count && *count >= 0) return static_cast<uint64_t>(*count);
        filler_.fail(def, format("invalid counts[%s]", param.name.c_str()));
        return 0;
    }

    /// Whether a look a few parameters ahead of `cursor` finds what completes the member, as it does in a form that
    /// lists the members in order. The look passes over what the member ignores, as the walk round the list does.
    bool completes_soon(const pack_def_member& member, std::string_view path, size_t cursor) const {
        bool has_value = false;
        for (size_t step = 0; step < std::min(look_ahead, params_.size()); ++step) {
            const http_param& param = params_[(cursor + step) % params_.size()];
            if (param.kind != http_param_text || !param.name.starts_with(path)) continue;
            const std::string_view suffix = std::string_view(param.name).substr(path.size());
            if (suffix.empty() && !has_value) {
                if (member.max_count <= 1) return true;
                has_value = true;
            } else if (suffix == count_suffix && has_value) {
                return true;
            }
        }
        return false;
    }

    /// Looks for a member's first value and its count as a walk round the list from the cursor meets them, and moves
    /// the cursor behind the one that completes them, unless none does.
    member_params scan(const pack_def& def, const pack_def_member& member, std::string_view path, size_t& cursor) {
        if (!completes_soon(member, path, cursor % params_.size())) return scan_indexed(def, member, path, cursor);
        member_params found;
        const auto completes = [&](const http_param& param) {
            if (param.kind != http_param_text || !param.name.starts_with(path)) return false;
            const std::string_view suffix = std::string_view(param.name).substr(path.size());
            if (suffix.empty() && !found.first_value) {
                found = {static_cast<size_t>(&param - params_.data()), std::max<uint64_t>(found.count, 1)};
                return member.max_count <= 1;
            }
            if (suffix != count_suffix) return false;
            found.count = read_count(def, param);
            return found.first_value.has_value();
        };
        if (const auto last = find_from(params_, cursor, completes)) cursor = *last + 1;
        return found;
    }

    /// What `scan` finds, in a time that depends on the parameters of the member's names only.
    member_params scan_indexed(const pack_def& def, const pack_def_member& member, std::string_view path,
                               size_t& cursor) {
        const size_t start = cursor % params_.size();
        const auto distance = [&](size_t index) { return (index + params_.size() - start) % params_.size(); };
        std::optional<size_t> value;
        walk(path, start, [&](size_t index) {
            value = index;
            return false;
        });

        // Count parameters before the first value each set the count; the first one after it completes the member.
        member_params found;
        std::optional<size_t> completing;
        const size_t value_distance = value ? distance(*value) : params_.size();
        walk(std::string(path) + std::string(count_suffix), start, [&](size_t index) {
            if (distance(index) < value_distance) {
                found.count = read_count(def, params_[index]);
                return true;
            }
            completing = index;
            return false;
        });
        if (!value) return found;

        found = {value, std::max<uint64_t>(found.count, 1)};
        if (member.max_count <= 1) {
            cursor = *value + 1;
        } else if (completing) {
            found.count = read_count(def, params_[*completing]);
            cursor = *completing + 1;
        }
        return found;
    }

    std::optional<size_t> take(std::string_view name, size_t& cursor) {
        const auto named = [name](const http_param& param) {
            return param.kind == http_param_text && param.name == name;
        };
        const size_t start = cursor % params_.size();
        std::optional<size_t> index;
        for (size_t step = 0; step < std::min(look_ahead, params_.size()) && !index; ++step) {
            if (named(params_[(start + step) % params_.size()])) index = (start + step) % params_.size();
        }
        if (!index) {
            walk(name, start, [&](size_t found) {
                index = found;
                return false;
            });
        }
        if (index) cursor = *index + 1;
        return index;
    }

    /// Visits the parameters of that name in the order in which a walk round the list from `cursor` meets them, for
    /// as long as `visit` returns true.
    template <class Visit>
    void walk(std::string_view name, size_t cursor, Visit visit) {
        const uint64_t hash = std::hash<std::string_view>{}(name);
        const auto [begin, end] = std::ranges::equal_range(names(), hash, {}, &named_param::hash);
        const auto places = std::span(begin, end);
        const auto first = static_cast<size_t>(
            std::ranges::lower_bound(places, cursor, {}, [](const named_param& each) { return each.index; }) -
            places.begin());
        for (size_t step = 0; step < places.size(); ++step) {
            const size_t index = places[(first + step) % places.size()].index;
            if (params_[index].name == name && !visit(index)) return;
        }
    }

    /// Made when a member is first out of order, so that each later search costs no more than the parameters that
    /// bear its name.
    const std::vector<named_param>& names() {
        if (std::exchange(indexed_, true)) return by_name_;
        by_name_.reserve(params_.size());
        for (size_t index = 0; index < params_.size(); ++index) {
            if (params_[index].kind == http_param_text) {
                by_name_.push_back({std::hash<std::string_view>{}(params_[index].name), index});
            }
        }
        std::ranges::sort(by_name_, {}, [](const named_param& each) { return std::pair(each.hash, each.index); });
        return by_name_;
    }

    bool read_member(const pack_def& def, const pack_def_member& member, std::string_view path, size_t& cursor,
                     uint8_t* record) {
        const member_params found = scan(def, member, path, cursor);
        const auto targets = filler_.place(def, member, record, found.count);
        if (!targets) return false;
        for (uint32_t i = 0; i < targets->count; ++i) {
            const std::string_view value_path = i == 0 ? path : extend(path, i);
            const auto index = i == 0 ? found.first_value : take(value_path, cursor);
            if (!index) continue;
            if (!member.def->is_struct()) {
                if (!filler_.read(def, member, params_[*index].value, (*targets)[i])) return false;
            } else if (!read_members(*member.def, value_path, *index, (*targets)[i])) {
                return filler_.fail_in_struct(def, member);
            }
        }
        return true;
    }

    record_filler& filler_;
    std::span<const http_param> params_;
    std::vector<named_param> by_name_;  // Of the text values, by hash and then in order.
    bool indexed_ = false;
    std::array<char, max_path> path_{};
};

}  // namespace

int pack_import_from_http(const pack_def& def, std::span<const http_param> params, std::span<uint8_t> buf) {
    const char* reason = import_refusal(def, buf);
    if (reason || params.empty()) {
        JME_ERR("pack_import_from_http(def[%s], buf_size[%zu]) failed with %s.", def.name.c_str(), buf.size(),
                reason ? reason : "invalid param");
        return -1;
    }
    record_filler filler("pack__import_from_http", def, buf);
    if (param_reader(filler, params).read_members(def, {}, 0, buf.data())) return filler.used();
    JME_ERR("pack_import_from_http(def[%s], buf_size[%zu]) failed when pack__import_from_http().", def.name.c_str(),
            buf.size());
    return -2;
}

}  // namespace jme

#include "jcore/pack/pack_http.h"

#include <array>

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

    /// Looks for a member's first value and its count, and moves the cursor behind them unless it came full circle.
    member_params scan(const pack_def& def, const pack_def_member& member, std::string_view path,
                       size_t& cursor) const {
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

    std::optional<size_t> take(std::string_view name, size_t& cursor) const {
        const auto index = find_from(params_, cursor, [name](const http_param& param) {
            return param.kind == http_param_text && param.name == name;
        });
        if (index) cursor = *index + 1;
        return index;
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

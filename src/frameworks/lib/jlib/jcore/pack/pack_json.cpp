#include "jcore/pack/pack_json.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record_filler.h"
#include "jcore/pack/text_output.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

constexpr size_t smallest_buffer = 16;

/// The room that must be left before a name or a value, and behind a value or a member.
constexpr uint64_t opening_reserve = 32;
constexpr uint64_t closing_reserve = 2;

/// As the event writer escapes, so that every script engine takes the text.
void write_escaped(text_output& out, std::string_view text) {
    json_escape_pieces(text, [&out](std::string_view piece) { out << piece; });
}

/// Script keys may stand bare; any other name goes between quotes, as in JSON.
bool is_bare_key(std::string_view name) {
    return !name.empty() && !is_digit(name[0]) &&
           std::ranges::all_of(name, [](char c) { return is_alphanumeric(c) || c == '_'; });
}

void write_key(text_output& out, std::string_view name) {
    if (is_bare_key(name)) {
        out << name;
    } else {
        write_escaped(out << '"', name);
        out << '"';
    }
}

/// A script's object literal takes a member of this name, quoted or not, for the object's prototype and holds no such
/// member.
constexpr std::string_view prototype_name = "__proto__";

/// The key that a member is written under: its name, but where a script would not keep it, that name with underscores
/// after it, as many as make a key that no other member of the struct has.
std::string key_of(const pack_def& def, const pack_def_member& member) {
    std::string key = member.name;
    if (key != prototype_name) return key;
    const auto taken = [&def](const std::string& name) {
        return std::ranges::any_of(def.members, [&](const pack_def_member& other) { return other.name == name; });
    };
    do key += '_';
    while (taken(key));
    return key;
}

std::string_view template_text(const pack_def& type) {
    if (type.is_string()) return R"("")";
    if (type.type == pack_type::date) return R"("2000-01-01 00:00:00")";
    return type.type == pack_type::ip ? R"("0.0.0.0")" : "0";
}

/// A script's numbers cannot hold 64 bits, so those travel as text too.
bool is_quoted(pack_type type) {
    return type == pack_type::uint64 || type == pack_type::int64 || type == pack_type::date || type == pack_type::ip;
}

/// Whether `count` bytes are left, not counting that of the final NUL.
bool need_room(const text_output& out, uint64_t count, const char* what) {
    if (out.has_room(count + 1)) return true;
    JME_ERR("buffer overflow when export %s.", what);
    return false;
}

// In these, a null record or value asks for the template.
bool write_members(text_output& out, const pack_def& def, const uint8_t* record);

bool write_value(text_output& out, const pack_def& type, const uint8_t* value) {
    if (value && !need_room(out, opening_reserve, "child member value")) return false;
    if (type.is_struct()) {
        if (!write_members(out << '{', type, value)) {
            JME_ERR("%s overflow when export struct child member.", value ? "buf" : "buffer");
            return false;
        }
        if (!need_room(out, 1 + closing_reserve, "end flag of the struct child member")) return false;
        out << '}';
    } else if (!value) {
        out << template_text(type);
    } else if (type.is_string()) {
        write_escaped(out << '"', string_of(value));
        if (!need_room(out, 1, "lenstr child member")) return false;
        if (!need_room(out, closing_reserve, "end flag of the string child member")) return false;
        out << '"';
    } else {
        const std::string_view quote = is_quoted(type.type) ? "\"" : "";
        write_scalar(out << quote, type.type, value);
        out << quote;
    }
    return need_room(out, closing_reserve, "array child member end flag");
}

bool write_members(text_output& out, const pack_def& def, const uint8_t* record) {
    std::string_view separator;
    for (const pack_def_member& member : def.members) {
        const auto values = record ? values_of(member, record)
                                   : value_run<const uint8_t>{.count = member.is_inline() ? member.max_count : 1};
        if (values.count == 0) continue;
        const std::string key = key_of(def, member);
        if (!need_room(out, opening_reserve + key.size(), "child member name")) return false;
        write_key(out << separator, key);
        out << (member.is_array() ? ":[" : ":");
        for (uint32_t i = 0; i < values.count; ++i) {
            if (i > 0) out << ',';
            if (!write_value(out, *member.def, values[i])) return false;
        }
        if (member.is_array()) out << ']';
        if (!need_room(out, closing_reserve, record ? "json end flag" : "empty json end flag")) return false;
        separator = ",";
    }
    return true;
}

/// The nodes that hold a member's values: the elements of an array, or the one node itself.
/// Under its name, or the key that the export gives it.
std::span<const json_ptr> take_values(const json_node& object, const pack_def& def, const pack_def_member& member,
                                      size_t& cursor) {
    const std::string key = key_of(def, member);
    const auto index = find_from(object.children, cursor, [&](const json_ptr& child) {
        return child->name == member.name || child->name == key;
    });
    if (!index) return {};
    cursor = *index + 1;
    const json_ptr& node = object.children[*index];
    return node->type == json_type::array ? std::span(node->children) : std::span(&node, 1);
}

bool read_members(record_filler& filler, const pack_def& def, const json_node& object, uint8_t* record) {
    if (object.type != json_type::object) return true;
    size_t cursor = 0;
    for (const pack_def_member& member : def.members) {
        const auto nodes = take_values(object, def, member, cursor);
        const auto targets = filler.place(def, member, record, nodes.size());
        if (!targets) return false;
        for (uint32_t i = 0; i < targets->count; ++i) {
            if (!member.def->is_struct()) {
                if (!filler.read(def, member, nodes[i]->value, (*targets)[i])) return false;
            } else if (!read_members(filler, *member.def, *nodes[i], (*targets)[i])) {
                return filler.fail_in_struct(def, member, "when import ");
            }
        }
    }
    return true;
}

}  // namespace

int json_text_escape(std::span<char> out, std::string_view text) {
    text_output output(out);
    write_escaped(output, text);
    return output.finish();
}

int pack_export_as_json(const pack_def& def, const void* data, std::span<char> buf) {
    const auto fail = [&](const char* reason) {
        JME_ERR("pack_export_as_json(def[%s], buf_size[%zu]) failed %s.", def.name.c_str(), buf.size(), reason);
        return -1;
    };
    if (!def.is_struct() || buf.size() < smallest_buffer) return fail("with invalid param");
    text_output out(buf);
    if (!write_members(out << '{', def, static_cast<const uint8_t*>(data))) {
        return fail(data ? "when pack__export_as_json()" : "when pack__export_as_empty_json()");
    }
    return (out << '}').finish();
}

int pack_import_from_json(const pack_def& def, const json_node& root, std::span<uint8_t> buf) {
    const auto fail = [&](int error, const char* reason) {
        JME_ERR("pack_import_from_json(def[%s:%08x], buf_size[%zu]) failed %s.", JME_PACK_DEF(def), buf.size(), reason);
        return error;
    };
    if (root.type != json_type::object || buf.size() <= def.data_size) return fail(-1, "with invalid param");
    record_filler filler("pack__import_from_json", def, buf, record_filler::numbers::json);
    return read_members(filler, def, root, buf.data()) ? filler.used() : fail(-2, "when import data");
}

}  // namespace jme

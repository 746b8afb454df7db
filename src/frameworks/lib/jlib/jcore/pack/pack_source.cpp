#include "jcore/pack/pack_source.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/text_output.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using pack::text_output;

constexpr size_t indent_step = 4;

/// The room that must be left beside the names of a line.
constexpr uint64_t line_reserve = 128;

struct native_type {
    std::string_view c;
    std::string_view java;
};

/// For a struct, the text before its name.
native_type native_type_of(pack_type type) {
    switch (type) {
        case pack_type::uint8: return {"uint8_t", "byte"};
        case pack_type::int8: return {"int8_t", "byte"};
        case pack_type::uint16: return {"uint16_t", "short"};
        case pack_type::int16: return {"int16_t", "short"};
        case pack_type::uint32: return {"uint32_t", "int"};
        case pack_type::int32: return {"int32_t", "int"};
        case pack_type::uint64: return {"uint64_t", "long"};
        case pack_type::int64: return {"int64_t", "long"};
        case pack_type::float32: return {"float32_t", "float"};
        case pack_type::float64: return {"float64_t", "double"};
        case pack_type::bytes: return {"struct pack_bytes", "byte[]"};
        case pack_type::lenstr: return {"struct pack_lenstr", "String"};
        case pack_type::date: return {"struct pack_date", "Date"};
        case pack_type::ip: return {"struct pack_ip", "byte[]"};
        case pack_type::structure: break;
    }
    return {"struct ", ""};
}

/// A name made fit for a compiler, between two fixed texts.
struct identifier {
    std::string_view name;
    std::string_view before;
    std::string_view after;

    size_t size() const { return before.size() + name.size() + after.size(); }
};

text_output& operator<<(text_output& out, const identifier& word) {
    out << word.before;
    for (size_t i = 0; i < word.name.size(); ++i) {
        const char c = word.name[i];
        out << ((i == 0 ? is_letter(c) : is_alphanumeric(c)) ? c : '_');
    }
    return out << word.after;
}

struct magic_of {
    const pack_def& def;
};

text_output& operator<<(text_output& out, magic_of magic) {
    out << "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out << "0123456789abcdef"[magic.def.type_magic >> shift & 0xf];
    return out;
}

/// The widths of the two padded cells of a struct's member lines.
struct columns {
    size_t type = 0;
    size_t name = 0;

    void fit(size_t type_length, size_t name_length) {
        type = std::max(type, (type_length & ~size_t{3}) + 4);
        name = std::max(name, (name_length & ~size_t{3}) + 4);
    }
};

template <class... Texts>
void write_cell(text_output& out, size_t width, const Texts&... texts) {
    const size_t start = out.size();
    (out << ... << texts);
    out.repeat(' ', width - std::min(width, out.size() - start));
}

size_t decimal_length(uint32_t number) {
    return number < 10 ? 1 : 1 + decimal_length(number / 10);
}

uint64_t member_line_room(const pack_def_member& member, size_t indent) {
    return line_reserve + indent + member.def->name.size() + member.name.size() + member.info.size();
}

/// One struct being written. `key` is the member that an unnamed struct belongs to.
struct struct_export {
    const pack_def& def;
    size_t level = 0;
    std::string_view key;

    size_t indent() const { return level * indent_step; }
    size_t member_indent() const { return indent() + indent_step; }
    struct_export nested(const pack_def_member& member) const { return {*member.def, level + 1, member.name}; }

    bool fail(const char* language, const std::string& reason) const {
        JME_ERR("pack__def_export_as_%s(def[%s], level[%zu], unnamed_key[%.*s]) failed %s.", language, def.name.c_str(),
                level, JME_SV(key), reason.c_str());
        return false;
    }
};

identifier c_type(const pack_def& type) {
    return {type.is_struct() ? type.name : std::string_view(), native_type_of(type.type).c};
}

identifier c_name(const pack_def_member& member) {
    return member.is_inline() ? identifier{member.name} : identifier{member.name, "pack_def_pointer(", ")"};
}

identifier c_count_name(const pack_def_member& member) {
    return {member.name, "", "_counts;"};
}

columns c_columns(const pack_def& def) {
    columns widths;
    for (const pack_def_member& member : def.members) {
        const size_t brackets = member.layout == pack_layout::fixed_array ? decimal_length(member.max_count) + 2 : 0;
        widths.fit(member.def->name.empty() ? 1 : c_type(*member.def).size(), c_name(member).size() + brackets + 1);
        if (member.layout == pack_layout::variable_array) widths.fit(c_count_name(member).size(), 0);
    }
    return widths;
}

bool export_as_c(text_output& out, const struct_export& job);

bool write_c_member(text_output& out, const struct_export& job, const pack_def_member& member, columns widths) {
    const bool is_counted = member.layout == pack_layout::variable_array;
    if (is_counted) {
        if (!out.has_room(line_reserve + job.indent() + 2 * member.name.size())) return job.fail("c", "buf overflow");
        write_cell(out.repeat(' ', job.member_indent()), widths.type, "uint32_t");
        write_cell(out, widths.name, c_count_name(member));
        out << identifier{member.name, "/* ", " counts */\r\n"};
    }
    if (member.def->name.empty()) {
        if (!export_as_c(out, job.nested(member))) return job.fail("c", "when export child[" + member.name + "]");
    } else {
        if (!out.has_room(member_line_room(member, job.indent()))) return job.fail("c", "buf overflow");
        write_cell(out.repeat(' ', job.member_indent()), widths.type, c_type(*member.def));
    }
    if (member.layout == pack_layout::fixed_array) {
        write_cell(out, widths.name, c_name(member), '[', member.max_count, "];");
    } else {
        write_cell(out, widths.name, c_name(member), ';');
    }
    out << "/* ";
    if (is_counted) out << '[' << member.min_count << '-' << member.max_count << ']';
    out << member.info << " */\r\n";
    return true;
}

bool export_as_c(text_output& out, const struct_export& job) {
    const pack_def& def = job.def;
    const identifier name{def.name};
    const identifier guard{def.name, "__", "_type_magic"};
    if (!out.has_room(line_reserve + 3 * name.size() + 2 * job.indent())) return job.fail("c", "with buffer-overflow");
    if (job.level == 0) {
        out << "#if !defined(" << guard << ")\r\n#define " << guard << ' ' << magic_of{def}
            << "\r\n#pragma pack(push, 1)\r\ntypedef struct " << name << "\r\n";
    } else {
        out.repeat(' ', job.indent()) << "struct\r\n";
    }
    out.repeat(' ', job.indent()) << "{\r\n";

    const columns widths = c_columns(def);
    for (const pack_def_member& member : def.members) {
        if (!write_c_member(out, job, member, widths)) return false;
    }

    if (!out.has_room(line_reserve + job.indent() + 4 * name.size())) return job.fail("c", "with buffer-overflow");
    out.repeat(' ', job.indent()) << '}';
    if (job.level == 0) {
        out << '_' << name << ";\r\n#pragma pack(pop)\r\n#elif (" << guard << " != " << magic_of{def} << ")\r\n#error "
            << name << " type defined but not match\r\n#endif /* !defined(" << guard << ") */\r\n\r\n";
    }
    return out.has_room(1) || job.fail("c", "with buffer-overflow");
}

identifier java_type(const pack_def& type, std::string_view key) {
    if (!type.is_struct()) return {"", native_type_of(type.type).java};
    return type.name.empty() ? identifier{key, "__", "_type"} : identifier{type.name};
}

identifier java_name(const pack_def_member& member) {
    return {member.name, "", member.is_inline() && member.max_count <= 1 ? ";" : "[];"};
}

bool export_as_java(text_output& out, const struct_export& job);

bool write_java_member(text_output& out, const struct_export& job, const pack_def_member& member, columns widths) {
    if (member.def->name.empty() && !export_as_java(out, job.nested(member))) {
        return job.fail("java", "when export child[" + member.name + "]");
    }
    if (!out.has_room(member_line_room(member, job.indent()))) return job.fail("java", "buf overflow");
    write_cell(out.repeat(' ', job.member_indent()), widths.type, java_type(*member.def, member.name));
    write_cell(out, widths.name, java_name(member));
    out << "/* ";
    if (!member.is_inline()) {
        out << '[' << member.min_count << '-' << member.max_count << "] ";
    } else if (member.max_count > 1) {
        out << '[' << member.max_count << "] ";
    }
    out << member.info << " */\r\n";
    return true;
}

bool export_as_java(text_output& out, const struct_export& job) {
    const pack_def& def = job.def;
    if (!out.has_room(line_reserve + def.name.size() + 2 * job.indent())) {
        return job.fail("java", "with buffer-overflow");
    }
    out.repeat(' ', job.indent()) << "class " << java_type(def, job.key) << " extends pack_data\r\n";
    out.repeat(' ', job.indent()) << "{\r\n";

    columns widths;
    for (const pack_def_member& member : def.members) {
        widths.fit(java_type(*member.def, member.name).size(), java_name(member).size());
    }
    if (job.level == 0) {
        constexpr std::string_view name_type = "static String";
        widths.fit(name_type.size(), 0);
        write_cell(out.repeat(' ', indent_step), widths.type, name_type);
        out << "__type_name  = \"" << def.name << "\";\r\n";
        write_cell(out.repeat(' ', indent_step), widths.type, "static int");
        out << "__type_magic = " << magic_of{def} << ";\r\n";
    }
    for (const pack_def_member& member : def.members) {
        if (!write_java_member(out, job, member, widths)) return false;
    }
    out.repeat(' ', job.indent()) << "};\r\n";
    return out.has_room(1) || job.fail("java", "with buffer-overflow");
}

/// Writes one struct. On success there is room left for the NUL.
using exporter = bool (*)(text_output&, const struct_export&);

exporter exporter_for(std::string_view language) {
    if (equals_nocase(language, "c")) return export_as_c;
    return equals_nocase(language, "java") ? export_as_java : nullptr;
}

bool is_named_struct(const pack_def& def) {
    return def.is_struct() && !def.name.empty();
}

/// Also those that `def` uses through an unnamed struct.
bool export_used_structs(text_output& out, const pack_def& def, exporter write) {
    for (const pack_def_member& member : def.members) {
        const pack_def& type = *member.def;
        if (!export_used_structs(out, type, write) || (is_named_struct(type) && !write(out, {type}))) {
            JME_ERR("pack_def_export(def[%s]) failed when export sub-def[%s].", def.name.c_str(), type.name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int pack_def_export(const pack_def& def, std::span<char> buf, std::string_view language) {
    const exporter write = exporter_for(language);
    if (!write || buf.empty() || !is_named_struct(def)) {
        JME_ERR("pack_def_export(def[%s], buf_size[%zu], language[%.*s]) failed with invalid param.", def.name.c_str(),
                buf.size(), JME_SV(language));
        return -1;
    }
    text_output out(buf);
    if (!export_used_structs(out, def, write)) return -2;
    if (!write(out, {def})) {
        JME_ERR("pack_def_export(def[%s], buf_size[%zu]) failed when export self def.", def.name.c_str(), buf.size());
        return -3;
    }
    return out.finish();
}

int pack_def_list_export(const pack_def_list& list, std::span<char> buf, std::string_view language) {
    const exporter write = exporter_for(language);
    if (!write || buf.empty()) {
        JME_ERR("pack_def_list_export(buf_size[%zu], language[%.*s]) invalid param.", buf.size(), JME_SV(language));
        return -1;
    }
    text_output out(buf);
    for (const auto& def : list.defs) {
        if (is_named_struct(*def) && !(write(out, {*def}) && (out << "\r\n").has_room(1))) {
            JME_ERR("pack_def_list_export() failed when export packet def[%s] failed.", def->name.c_str());
            return -2;
        }
    }
    return out.finish();
}

}  // namespace jme

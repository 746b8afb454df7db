#include "jcore/pack/pack_source.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/source_names.h"
#include "jcore/pack/text_output.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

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

/// A member as the source text names it.
struct named_member {
    const pack_def_member& member;
    std::string name;
    std::string info;  ///< fit for a comment
};

/// Writes the definitions of one export. The names of the text are chosen as it is written, so that a struct and the
/// members that use it agree.
class source_writer {
public:
    source_writer(text_output& out, source_language language)
        : out_(out), language_(language), types_(language, identifier_scope::kind::types) {}

    /// One struct at the top level. On success there is room left for the NUL.
    bool write(const pack_def& def) { return language_ == source_language::c ? write_c({def}) : write_java({def}, {}); }

private:
    /// One struct being written. `key` names the member that an unnamed struct belongs to.
    struct job {
        const pack_def& def;
        size_t level = 0;
        std::string_view key;

        size_t indent() const { return level * indent_step; }
        size_t member_indent() const { return indent() + indent_step; }
        job nested(const named_member& member) const { return {*member.member.def, level + 1, member.name}; }
    };

    bool fail(const job& work, const std::string& reason) const {
        JME_ERR("pack__def_export_as_%s(def[%s], level[%zu], unnamed_key[%.*s]) failed %s.",
                language_ == source_language::c ? "c" : "java", work.def.name.c_str(), work.level, JME_SV(work.key),
                reason.c_str());
        return false;
    }

    const std::string& type_name(const pack_def& def) {
        auto found = type_names_.find(&def);
        if (found == type_names_.end()) found = type_names_.emplace(&def, types_.claim_type(def.name)).first;
        return found->second;
    }

    /// The members' names, free in the struct's own scope.
    std::vector<named_member> name_members(const job& work, const std::set<std::string>& enclosing) const {
        identifier_scope scope(language_);
        if (language_ == source_language::java && work.level == 0) scope.take({"__type_name", "__type_magic"});
        std::vector<named_member> named;
        for (const pack_def_member& member : work.def.members) {
            std::string name;
            // In 32 bits, pack_def_pointer(x) declares x_high as well.
            if (language_ == source_language::c && member.layout == pack_layout::variable_array) {
                name = scope.claim(member.name, {{"", "_counts"}, {"", "_high"}});
            } else if (language_ == source_language::c && !member.is_inline()) {
                name = scope.claim(member.name, {{"", "_high"}});
            } else if (language_ == source_language::java && member.def->name.empty()) {
                name = scope.claim(member.name, {{"__", "_type"}}, &enclosing);
            } else {
                name = scope.claim(member.name);
            }
            named.push_back({member, std::move(name), comment_text(member.info, language_)});
        }
        return named;
    }

    uint64_t line_room(const job& work, const named_member& member, size_t type_length) const {
        return line_reserve + work.indent() + type_length + member.name.size() + member.info.size();
    }

    // C

    /// A struct without bytes cannot be declared in C; its members take no room either.
    static bool is_void(const pack_def& def) { return def.is_struct() && def.data_size == 0; }

    std::string c_type(const pack_def& def) {
        if (!def.is_struct()) return std::string(native_type_of(def.type).c);
        return def.name.empty() ? "struct" : "struct " + type_name(def);
    }

    std::string c_name(const named_member& named) const {
        const pack_def_member& member = named.member;
        if (!member.is_inline()) return "pack_def_pointer(" + named.name + ")";
        return member.layout == pack_layout::fixed_array ? format("%s[%u]", named.name.c_str(), member.max_count)
                                                         : named.name;
    }

    /// Its values take no bytes, so the line stays a comment.
    static bool is_left_out(const pack_def_member& member) { return member.is_inline() && member.slot_size == 0; }

    /// A member that addresses values of no bytes addresses `void`.
    bool has_void_target(const pack_def_member& member) const { return !member.is_inline() && is_void(*member.def); }

    columns c_columns(const std::vector<named_member>& members) {
        columns widths;
        for (const named_member& named : members) {
            const pack_def_member& member = named.member;
            const bool inline_struct = member.def->name.empty() && !has_void_target(member);
            const size_t type_length = inline_struct ? 1 : has_void_target(member) ? 4 : c_type(*member.def).size();
            widths.fit(type_length, c_name(named).size() + 1);
            if (member.layout == pack_layout::variable_array) widths.fit(named.name.size() + 8, 0);
        }
        return widths;
    }

    bool write_c_member(const job& work, const named_member& named, columns widths) {
        const pack_def_member& member = named.member;
        if (member.layout == pack_layout::variable_array) {
            if (!out_.has_room(line_reserve + work.indent() + 2 * named.name.size())) return fail(work, "buf overflow");
            write_cell(out_.repeat(' ', work.member_indent()), widths.type, "uint32_t");
            write_cell(out_, widths.name, named.name, "_counts;");
            out_ << "/* " << named.name << " counts */\r\n";
        }
        const bool left_out = is_left_out(member);
        if (member.def->name.empty() && !left_out && !has_void_target(member)) {
            if (!write_c(work.nested(named))) return fail(work, "when export child[" + member.name + "]");
        } else {
            const std::string type = has_void_target(member) ? "void" : c_type(*member.def);
            if (!out_.has_room(line_room(work, named, type.size()))) return fail(work, "buf overflow");
            out_.repeat(' ', work.member_indent());
            if (left_out) out_ << "/* ";
            write_cell(out_, widths.type, type);
        }
        write_cell(out_, widths.name, c_name(named), ';');
        if (left_out) {
            out_ << "takes no bytes" << (named.info.empty() ? "" : ": ") << named.info << " */\r\n";
            return true;
        }
        out_ << "/* ";
        if (member.layout == pack_layout::variable_array)
            out_ << '[' << member.min_count << '-' << member.max_count << ']';
        out_ << named.info << " */\r\n";
        return true;
    }

    bool write_c(const job& work) {
        const pack_def& def = work.def;
        const std::string name = work.level == 0 ? type_name(def) : std::string();
        const std::string guard = "__" + name + "_type_magic";
        if (!out_.has_room(line_reserve + 3 * name.size() + 2 * work.indent()))
            return fail(work, "with buffer-overflow");
        if (work.level == 0) {
            out_ << "#if !defined(" << guard << ")\r\n#define " << guard << ' ' << magic_of{def}
                 << "\r\n#pragma pack(push, 1)\r\ntypedef struct " << name;
            if (is_void(def)) {
                out_ << " _" << name << "; /* takes no bytes */\r\n";
                return write_c_tail(work, name, guard);
            }
            out_ << "\r\n";
        } else {
            out_.repeat(' ', work.indent()) << "struct\r\n";
        }
        out_.repeat(' ', work.indent()) << "{\r\n";

        const std::vector<named_member> members = name_members(work, {});
        const columns widths = c_columns(members);
        for (const named_member& member : members) {
            if (!write_c_member(work, member, widths)) return false;
        }

        if (!out_.has_room(line_reserve + work.indent() + 4 * name.size())) return fail(work, "with buffer-overflow");
        out_.repeat(' ', work.indent()) << '}';
        if (work.level == 0) out_ << '_' << name << ";\r\n";
        if (work.level != 0) return out_.has_room(1) || fail(work, "with buffer-overflow");
        return write_c_layout(work, name, members) && write_c_tail(work, name, guard);
    }

    /// Asserts the record's size and the offset of each member, so that a member that a macro of the reader's has
    /// removed or changed fails to compile instead of shifting the data behind it.
    bool write_c_layout(const job& work, const std::string& name, const std::vector<named_member>& members) {
        const auto assertion = [&](std::string_view expression, uint32_t value) {
            if (!out_.has_room(line_reserve + name.size() + expression.size())) return false;
            out_ << "static_assert(" << expression << " == " << value << ", \"layout of " << name << "\");\r\n";
            return true;
        };
        if (!assertion("sizeof(_" + name + ")", work.def.data_size)) return fail(work, "with buffer-overflow");
        for (const named_member& named : members) {
            const pack_def_member& member = named.member;
            if (is_left_out(member)) continue;
            const bool counted = member.layout == pack_layout::variable_array;
            const std::string first = counted ? named.name + "_counts" : named.name;
            if (!assertion("offsetof(_" + name + ", " + first + ")", member.offset)) {
                return fail(work, "with buffer-overflow");
            }
        }
        return true;
    }

    bool write_c_tail(const job& work, const std::string& name, const std::string& guard) {
        out_ << "#pragma pack(pop)\r\n#elif (" << guard << " != " << magic_of{work.def} << ")\r\n#error " << name
             << " type defined but not match\r\n#endif /* !defined(" << guard << ") */\r\n\r\n";
        return out_.has_room(1) || fail(work, "with buffer-overflow");
    }

    // Java

    std::string java_type(const pack_def& def, std::string_view key) {
        if (!def.is_struct()) return std::string(native_type_of(def.type).java);
        return def.name.empty() ? "__" + std::string(key) + "_type" : type_name(def);
    }

    static std::string java_name(const named_member& named) {
        const pack_def_member& member = named.member;
        return named.name + (member.is_inline() && member.max_count <= 1 ? ";" : "[];");
    }

    bool write_java_member(const job& work, const named_member& named, columns widths,
                           const std::set<std::string>& enclosing) {
        const pack_def_member& member = named.member;
        if (member.def->name.empty() && !write_java(work.nested(named), enclosing)) {
            return fail(work, "when export child[" + member.name + "]");
        }
        const std::string type = java_type(*member.def, named.name);
        if (!out_.has_room(line_room(work, named, type.size()))) return fail(work, "buf overflow");
        write_cell(out_.repeat(' ', work.member_indent()), widths.type, type);
        write_cell(out_, widths.name, java_name(named));
        out_ << "/* ";
        if (!member.is_inline()) {
            out_ << '[' << member.min_count << '-' << member.max_count << "] ";
        } else if (member.max_count > 1) {
            out_ << '[' << member.max_count << "] ";
        }
        out_ << named.info << " */\r\n";
        return true;
    }

    /// `enclosing` holds the names of the classes around this one, which a nested class must not take.
    bool write_java(const job& work, std::set<std::string> enclosing) {
        const pack_def& def = work.def;
        const std::string class_name = java_type(def, work.key);
        const std::string type_text = work.level == 0 ? java_string(def.name) : std::string();
        if (!out_.has_room(line_reserve + class_name.size() + type_text.size() + 2 * work.indent())) {
            return fail(work, "with buffer-overflow");
        }
        out_.repeat(' ', work.indent()) << "class " << class_name << " extends pack_data\r\n";
        out_.repeat(' ', work.indent()) << "{\r\n";

        enclosing.insert(class_name);
        if (work.level == 0) enclosing.insert(types_.taken().begin(), types_.taken().end());
        const std::vector<named_member> members = name_members(work, enclosing);
        columns widths;
        for (const named_member& named : members) {
            widths.fit(java_type(*named.member.def, named.name).size(), java_name(named).size());
        }
        if (work.level == 0) {
            constexpr std::string_view name_type = "static String";
            widths.fit(name_type.size(), 0);
            write_cell(out_.repeat(' ', indent_step), widths.type, name_type);
            out_ << "__type_name  = " << type_text << ";\r\n";
            write_cell(out_.repeat(' ', indent_step), widths.type, "static int");
            out_ << "__type_magic = " << magic_of{def} << ";\r\n";
        }
        for (const named_member& named : members) {
            if (!write_java_member(work, named, widths, enclosing)) return false;
        }
        out_.repeat(' ', work.indent()) << "};\r\n";
        return out_.has_room(1) || fail(work, "with buffer-overflow");
    }

    text_output& out_;
    source_language language_;
    identifier_scope types_;  // Struct tags and typedefs in C, classes in Java.
    std::map<const pack_def*, std::string> type_names_;
};

std::optional<source_language> language_of(std::string_view language) {
    if (equals_nocase(language, "c")) return source_language::c;
    if (equals_nocase(language, "java")) return source_language::java;
    return std::nullopt;
}

bool is_named_struct(const pack_def& def) {
    return def.is_struct() && !def.name.empty();
}

/// Also those that `def` uses through an unnamed struct.
bool export_used_structs(source_writer& writer, const pack_def& def) {
    for (const pack_def_member& member : def.members) {
        const pack_def& type = *member.def;
        if (!export_used_structs(writer, type) || (is_named_struct(type) && !writer.write(type))) {
            JME_ERR("pack_def_export(def[%s]) failed when export sub-def[%s].", def.name.c_str(), type.name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int pack_def_export(const pack_def& def, std::span<char> buf, std::string_view language) {
    const auto chosen = language_of(language);
    if (!chosen || buf.empty() || !is_named_struct(def)) {
        JME_ERR("pack_def_export(def[%s], buf_size[%zu], language[%.*s]) failed with invalid param.", def.name.c_str(),
                buf.size(), JME_SV(language));
        return -1;
    }
    text_output out(buf);
    source_writer writer(out, *chosen);
    if (!export_used_structs(writer, def)) return -2;
    if (!writer.write(def)) {
        JME_ERR("pack_def_export(def[%s], buf_size[%zu]) failed when export self def.", def.name.c_str(), buf.size());
        return -3;
    }
    return out.finish();
}

int pack_def_list_export(const pack_def_list& list, std::span<char> buf, std::string_view language) {
    const auto chosen = language_of(language);
    if (!chosen || buf.empty()) {
        JME_ERR("pack_def_list_export(buf_size[%zu], language[%.*s]) invalid param.", buf.size(), JME_SV(language));
        return -1;
    }
    text_output out(buf);
    source_writer writer(out, *chosen);
    for (const auto& def : list.defs) {
        if (is_named_struct(*def) && !(writer.write(*def) && (out << "\r\n").has_room(1))) {
            JME_ERR("pack_def_list_export() failed when export packet def[%s] failed.", def->name.c_str());
            return -2;
        }
    }
    return out.finish();
}

}  // namespace jme

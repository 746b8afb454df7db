#include "jcore/pack/pack_xml.h"

#include "jcore/log/printf_ex.h"
#include "jcore/pack/record_filler.h"
#include "jcore/pack/text_output.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

using namespace pack;

/// The room that an element must find beside its name and indentation, before it opens and before it closes.
constexpr uint64_t opening_reserve = 32;
constexpr uint64_t closing_reserve = 5;

void write_escaped(text_output& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\0': out << "&#0;"; break;
            case '\t': out << "&#9;"; break;
            case '\n': out << "&#10;"; break;
            case '\r': out << "&#13;"; break;
            case ' ': out << "&#32;"; break;
            case '"': out << "&quot;"; break;
            case '&': out << "&amp;"; break;
            case '\'': out << "&apos;"; break;
            case '<': out << "&lt;"; break;
            case '>': out << "&gt;"; break;
            default: out << c;
        }
    }
}

std::string_view template_text(const pack_def& type) {
    if (type.is_string()) return " ";
    if (type.type == pack_type::date) return "0000-00-00 00:00:00";
    return type.type == pack_type::ip ? "0.0.0.0" : "0";
}

struct indentation {
    bool compact = false;
    size_t tabs = 0;

    indentation deeper() const { return {compact, compact ? 0 : tabs + 1}; }
    std::string_view line_end() const { return compact ? "" : "\r\n"; }
};

// In these, a null record or value asks for the template.
bool write_members(text_output& out, const pack_def& def, const uint8_t* record, indentation indent);

bool write_content(text_output& out, const pack_def& type, const uint8_t* value, indentation indent) {
    if (type.is_struct()) {
        if (!write_members(out << "\r\n", type, value, indent.deeper())) return false;
        if (!out.repeat('\t', indent.tabs).ok()) JME_ERR("buffer overflow when export xml struct child member.");
    } else if (!value) {
        out << template_text(type);
    } else if (type.is_string()) {
        write_escaped(out, string_of(value));
        if (!out.ok()) JME_ERR("buffer overflow when export xml lenstr.");
    } else {
        write_scalar(out, type.type, value);
        if (!out.ok()) JME_ERR("buffer overflow when export xml value.");
    }
    return out.ok();
}

bool write_element(text_output& out, const pack_def_member& member, const uint8_t* value, indentation indent) {
    if (!out.has_room(opening_reserve + member.name.size() + indent.tabs)) {
        if (value) {
            JME_ERR("buffer overflow when output field[%s] name.", member.name.c_str());
        } else {
            JME_ERR("buffer overflow when export child.");
        }
        return false;
    }
    out.repeat('\t', indent.tabs) << '<' << member.name << '>';
    if (!write_content(out, *member.def, value, indent)) return false;
    if (!out.has_room(closing_reserve + member.name.size())) {
        JME_ERR("buffer overflow when export child member name.");
        return false;
    }
    out << "</" << member.name << '>' << indent.line_end();
    return true;
}

bool write_members(text_output& out, const pack_def& def, const uint8_t* record, indentation indent) {
    for (const pack_def_member& member : def.members) {
        const auto values = record ? values_of(member, record) : value_run<const uint8_t>{.count = member.min_count};
        for (uint32_t i = 0; i < values.count; ++i) {
            if (!write_element(out, member, values[i], indent)) return false;
        }
    }
    return true;
}

struct element_run {
    size_t first = 0;
    size_t count = 0;
};

/// The member's neighbouring elements, the first such run from `cursor` on. Moves the cursor behind them, unless that
/// is once round the circle.
element_run take_run(const std::vector<xml_node>& elements, const pack_def_member& member, size_t& cursor) {
    const auto matches = [&](const xml_node& element) { return element.name == member.name; };
    const auto first = find_from(elements, cursor, matches);
    if (!first) return {};
    element_run run{*first, 1};
    size_t next = (*first + 1) % elements.size();
    for (; member.max_count > 1 && next != cursor && matches(elements[next]); next = (next + 1) % elements.size()) {
        ++run.count;
    }
    cursor = next;
    return run;
}

bool read_members(record_filler& filler, const pack_def& def, const xml_node& node, uint8_t* record) {
    size_t cursor = 0;
    for (const pack_def_member& member : def.members) {
        const element_run run = take_run(node.children, member, cursor);
        const auto targets = filler.place(def, member, record, run.count);
        if (!targets) return false;
        for (uint32_t i = 0; i < targets->count; ++i) {
            const xml_node& element = node.children[(run.first + i) % node.children.size()];
            if (!member.def->is_struct()) {
                if (!filler.read(def, member, element.text, (*targets)[i])) return false;
            } else if (!read_members(filler, *member.def, element, (*targets)[i])) {
                return filler.fail_in_struct(def, member);
            }
        }
    }
    return true;
}

}  // namespace

int xml_text_escape(std::span<char> out, std::string_view text) {
    text_output output(out);
    write_escaped(output, text);
    return output.finish();
}

int pack_export_as_xml(const pack_def& def, std::string_view node_name, int32_t level, const void* data,
                       std::span<char> buf) {
    const std::string_view name = node_name.empty() ? def.name : node_name;
    const auto fail = [&](const char* reason) {
        JME_ERR("pack_export_as_xml(def[%s:%08x], node_name[%.*s], level[%d], buf_size[%zu]) %s.", JME_PACK_DEF(def),
                JME_SV(name), level, buf.size(), reason);
        return -1;
    };
    const indentation indent{level < 0, static_cast<size_t>(std::max(level, 0))};
    const uint64_t tag_size = uint64_t{name.size()} + indent.tabs;
    text_output out(buf);
    if (!def.is_struct() || !out.has_room(2 * tag_size + opening_reserve)) return fail("invalid param");

    out.repeat('\t', indent.tabs) << '<' << name << '>' << indent.line_end();
    if (!write_members(out, def, static_cast<const uint8_t*>(data), indent.deeper())) {
        return fail(data ? "failed when pack__export_as_xml()" : "failed when pack__export_as_empty_xml()");
    }
    if (!out.has_room(tag_size + closing_reserve)) return fail("buf overflow");
    out.repeat('\t', indent.tabs) << "</" << name << '>';
    return out.finish();
}

int pack_import_from_xml(const pack_def& def, std::string_view node_name, const xml_node& root,
                         std::span<uint8_t> buf) {
    const std::string_view name = node_name.empty() ? def.name : node_name;
    const auto fail = [&](int error, const char* lead, const char* reason) {
        JME_ERR("pack_import_from_xml(def[%s], node_name[%.*s], buf_size[%zu]) failed%s%s.", def.name.c_str(),
                JME_SV(name), buf.size(), lead, reason);
        return error;
    };
    if (const char* reason = import_refusal(def, buf)) return fail(-1, " with ", reason);
    const auto element = std::ranges::find(root.children, name, &xml_node::name);
    if (element == root.children.end()) return fail(-1, "", "");

    record_filler filler("pack__import_from_xml", def, buf);
    return read_members(filler, def, *element, buf.data()) ? filler.used()
                                                           : fail(-2, " when ", "pack__import_from_xml()");
}

}  // namespace jme

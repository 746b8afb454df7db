#include <algorithm>

#include "jcore/json/json.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

void write_escaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        switch (const char c = text[i]) {
            case '\0': {
                // "\0" and an octal digit would read as one escape.
                const bool digit_follows = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
                out += digit_follows ? "\\x00" : "\\0";
                break;
            }
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"':
            case '\'':
            case '\\': out += {'\\', c}; break;
            default: out += c;
        }
    }
}

void write_quoted(std::string& out, std::string_view text) {
    out += '"';
    write_escaped(out, text);
    out += '"';
}

bool is_identifier(std::string_view name) {
    return !name.empty() && !is_digit(name[0]) &&
           std::ranges::all_of(name, [](char c) { return is_alphanumeric(c) || c == '_' || c == '$'; });
}

void write_value(std::string& out, const json_node& node) {
    if (node.type == json_type::string) return write_quoted(out, node.value);
    if (!node.is_container()) return write_escaped(out, node.value);

    const bool is_object = node.type == json_type::object;
    out += is_object ? '{' : '[';
    for (const json_ptr& child : node.children) {
        if (child != node.children.front()) out += ',';
        if (is_object) {
            (is_identifier(child->name) ? write_escaped : write_quoted)(out, child->name);
            out += ':';
        }
        write_value(out, *child);
    }
    out += is_object ? '}' : ']';
}

}  // namespace

std::string json_encode(const json_node& node) {
    std::string text;
    write_value(text, node);
    return text;
}

std::string json_escape(std::string_view text) {
    std::string escaped;
    write_escaped(escaped, text);
    return escaped;
}

}  // namespace jme

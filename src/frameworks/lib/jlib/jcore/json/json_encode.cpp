#include <algorithm>
#include <array>

#include "jcore/json/json.h"
#include "jcore/text/string_ex.h"

namespace jme {
namespace {

void write_escaped(std::string& out, std::string_view text) {
    json_escape_pieces(text, [&out](std::string_view piece) { out += piece; });
}

void write_quoted(std::string& out, std::string_view text) {
    out += '"';
    write_escaped(out, text);
    out += '"';
}

/// Words that older script engines do not take as a bare name in an object.
bool is_reserved_word(std::string_view name) {
    static constexpr std::array<std::string_view, 64> words = {
        "abstract",  "boolean",  "break",    "byte",       "case",   "catch",   "char",       "class",
        "const",     "continue", "debugger", "default",    "delete", "do",      "double",     "else",
        "enum",      "export",   "extends",  "false",      "final",  "finally", "float",      "for",
        "function",  "goto",     "if",       "implements", "import", "in",      "instanceof", "int",
        "interface", "let",      "long",     "native",     "new",    "null",    "package",    "private",
        "protected", "public",   "return",   "short",      "static", "super",   "switch",     "synchronized",
        "this",      "throw",    "throws",   "transient",  "true",   "try",     "typeof",     "var",
        "void",      "volatile", "while",    "with",       "yield",  "await",   "arguments",  "eval",
    };
    return std::ranges::find(words, name) != words.end();
}

bool is_identifier(std::string_view name) {
    return !name.empty() && !is_digit(name[0]) && !is_reserved_word(name) &&
           std::ranges::all_of(name, [](char c) { return is_alphanumeric(c) || c == '_' || c == '$'; });
}

size_t count_digits(std::string_view text, bool (*is_digit_of_base)(char)) {
    return static_cast<size_t>(std::ranges::find_if_not(text, is_digit_of_base) - text.begin());
}

bool is_hex_digit(char c) {
    return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f');
}

/// Whether a script reads `text` as a number: an integer in decimal or hex, or a decimal with a fraction or exponent.
bool is_number(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    if (text.size() > 2 && text[0] == '0' && to_lower(text[1]) == 'x') {
        return count_digits(text.substr(2), is_hex_digit) == text.size() - 2;
    }
    const size_t whole = count_digits(text, is_digit);
    // A leading zero makes an octal number, which strict scripts refuse.
    if (whole == 0 || (whole > 1 && text[0] == '0')) return false;
    text.remove_prefix(whole);
    if (text.starts_with('.')) text.remove_prefix(1 + count_digits(text.substr(1), is_digit));
    if (!text.empty() && to_lower(text[0]) == 'e') {
        text.remove_prefix(text.size() > 1 && (text[1] == '-' || text[1] == '+') ? 2 : 1);
        const size_t exponent = count_digits(text, is_digit);
        if (exponent == 0) return false;
        text.remove_prefix(exponent);
    }
    return text.empty();
}

/// A literal stays bare only where a script reads it as the same value: a number, true, false or null. Any other
/// word would be a script's variable, so it is written as a string, which every getter reads alike.
bool is_bare_literal(std::string_view text) {
    return text == "true" || text == "false" || text == "null" || is_number(text);
}

void write_value(std::string& out, const json_node& node) {
    if (!node.is_container()) {
        if (node.type != json_type::string && is_bare_literal(node.value)) return write_escaped(out, node.value);
        return write_quoted(out, node.value);
    }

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

json_escape_step json_escape_next(std::string_view text, std::array<char, json_escape_scratch>& scratch) {
    // One character of UTF-8, or one byte of what is not. The page cannot take malformed UTF-8, nor can a log line
    // take control characters, so both become byte escapes, which the reader turns back into the same bytes.
    const size_t length = utf8_length(text);
    if (length > 1) {
        const std::string_view character = text.substr(0, length);
        // Older script engines end a line at these two, even inside a string.
        if (character == "\u2028") return {length, "\\u2028"};
        if (character == "\u2029") return {length, "\\u2029"};
        return {length, character};
    }

    switch (const char c = text[0]) {
        case '\b': return {1, "\\b"};
        case '\t': return {1, "\\t"};
        case '\n': return {1, "\\n"};
        case '\f': return {1, "\\f"};
        case '\r': return {1, "\\r"};
        case '"': return {1, "\\\""};
        case '\'': return {1, "\\'"};
        case '\\': return {1, "\\\\"};
        case '\0':
            // "\0" and a digit would read as an octal escape, which strict scripts refuse.
            if (text.size() < 2 || !is_digit(text[1])) return {1, "\\0"};
            [[fallthrough]];
        default:
            if (const auto byte = static_cast<uint8_t>(c); byte < 0x20 || byte == 0x7f || length == 0) {
                constexpr char digits[] = "0123456789abcdef";
                scratch = {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
                return {1, {scratch.data(), 4}};
            }
            return {1, text.substr(0, 1)};
    }
}

std::string json_escape(std::string_view text) {
    std::string escaped;
    write_escaped(escaped, text);
    return escaped;
}

}  // namespace jme

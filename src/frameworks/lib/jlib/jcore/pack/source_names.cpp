#include "jcore/pack/source_names.h"

#include <algorithm>
#include <array>
#include <optional>

#include "jcore/text/string_ex.h"

namespace jme::pack {
namespace {

using namespace std::string_view_literals;

/// The exported C is read as C or as C++, in any of their versions.
constexpr std::array c_reserved = {
    // C
    "auto"sv, "break"sv, "case"sv, "char"sv, "const"sv, "continue"sv, "default"sv, "do"sv, "double"sv, "else"sv,
    "enum"sv, "extern"sv, "float"sv, "for"sv, "goto"sv, "if"sv, "inline"sv, "int"sv, "long"sv, "register"sv,
    "restrict"sv, "return"sv, "short"sv, "signed"sv, "sizeof"sv, "static"sv, "struct"sv, "switch"sv, "typedef"sv,
    "union"sv, "unsigned"sv, "void"sv, "volatile"sv, "while"sv, "_Alignas"sv, "_Alignof"sv, "_Atomic"sv, "_Bool"sv,
    "_Complex"sv, "_Generic"sv, "_Imaginary"sv, "_Noreturn"sv, "_Static_assert"sv, "_Thread_local"sv, "_BitInt"sv,
    "_Decimal32"sv, "_Decimal64"sv, "_Decimal128"sv, "_Pragma"sv, "alignas"sv, "alignof"sv, "bool"sv, "constexpr"sv,
    "false"sv, "nullptr"sv, "static_assert"sv, "thread_local"sv, "true"sv, "typeof"sv, "typeof_unqual"sv,
    // C++
    "and"sv, "and_eq"sv, "asm"sv, "bitand"sv, "bitor"sv, "catch"sv, "char8_t"sv, "char16_t"sv, "char32_t"sv, "class"sv,
    "co_await"sv, "co_return"sv, "co_yield"sv, "compl"sv, "concept"sv, "const_cast"sv, "consteval"sv, "constinit"sv,
    "decltype"sv, "delete"sv, "dynamic_cast"sv, "explicit"sv, "export"sv, "friend"sv, "mutable"sv, "namespace"sv,
    "new"sv, "noexcept"sv, "not"sv, "not_eq"sv, "operator"sv, "or"sv, "or_eq"sv, "private"sv, "protected"sv, "public"sv,
    "reinterpret_cast"sv, "requires"sv, "static_cast"sv, "template"sv, "this"sv, "throw"sv, "try"sv, "typeid"sv,
    "typename"sv, "using"sv, "virtual"sv, "wchar_t"sv, "xor"sv, "xor_eq"sv,
    // Macros that compilers define in their default modes, and the types that the text uses by name: C++ does not
    // let a member change what a name means in its struct.
    "linux"sv, "unix"sv, "i386"sv, "__cplusplus"sv, "int8_t"sv, "int16_t"sv, "int32_t"sv, "int64_t"sv, "uint8_t"sv,
    "uint16_t"sv, "uint32_t"sv, "uint64_t"sv, "float32_t"sv, "float64_t"sv,
    // The typedef names of the headers that a reader includes beside it, which C++ does not let a struct tag reuse.
    "size_t"sv, "ptrdiff_t"sv, "max_align_t"sv, "nullptr_t"sv, "wint_t"sv, "intptr_t"sv, "uintptr_t"sv, "intmax_t"sv,
    "uintmax_t"sv, "int_least8_t"sv, "int_least16_t"sv, "int_least32_t"sv, "int_least64_t"sv, "uint_least8_t"sv,
    "uint_least16_t"sv, "uint_least32_t"sv, "uint_least64_t"sv, "int_fast8_t"sv, "int_fast16_t"sv, "int_fast32_t"sv,
    "int_fast64_t"sv, "uint_fast8_t"sv, "uint_fast16_t"sv, "uint_fast32_t"sv, "uint_fast64_t"sv};

/// Tags that pack_types.h declares.
constexpr std::array c_reserved_types = {"pack_bytes"sv, "pack_lenstr"sv, "pack_date"sv, "pack_ip"sv};

constexpr std::array java_reserved = {
    "abstract"sv, "assert"sv, "boolean"sv,    "break"sv,     "byte"sv,       "case"sv,      "catch"sv,
    "char"sv,     "class"sv,  "const"sv,      "continue"sv,  "default"sv,    "do"sv,        "double"sv,
    "else"sv,     "enum"sv,   "extends"sv,    "final"sv,     "finally"sv,    "float"sv,     "for"sv,
    "goto"sv,     "if"sv,     "implements"sv, "import"sv,    "instanceof"sv, "int"sv,       "interface"sv,
    "long"sv,     "native"sv, "new"sv,        "package"sv,   "private"sv,    "protected"sv, "public"sv,
    "return"sv,   "short"sv,  "static"sv,     "strictfp"sv,  "super"sv,      "switch"sv,    "synchronized"sv,
    "this"sv,     "throw"sv,  "throws"sv,     "transient"sv, "try"sv,        "void"sv,      "volatile"sv,
    "while"sv,    "true"sv,   "false"sv,      "null"sv,      "_"sv};

/// Names that a class may not have, and the classes that the text uses by name.
constexpr std::array java_reserved_types = {"var"sv,     "yield"sv,  "record"sv, "sealed"sv,
                                            "permits"sv, "String"sv, "Date"sv,   "pack_data"sv};

template <size_t size>
bool is_in(const std::array<std::string_view, size>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

std::string sanitised(std::string_view name) {
    std::string identifier(name);
    for (size_t i = 0; i < identifier.size(); ++i) {
        if (!(i == 0 ? is_letter(identifier[i]) : is_alphanumeric(identifier[i])) && identifier[i] != '_') {
            identifier[i] = '_';
        }
    }
    return identifier;
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

/// Whether a C compiler or C library may define the name as a macro, which would change or remove what the text
/// declares: the implementation's names (a double underscore anywhere, or an underscore and a capital first), and
/// names in capitals only, as the library's constants are.
bool may_be_macro(std::string_view identifier) {
    const bool implementation = identifier.find("__") != std::string_view::npos ||
                                (identifier.size() > 1 && identifier[0] == '_' && is_upper(identifier[1]));
    const bool capitals = std::ranges::any_of(identifier, is_upper) && std::ranges::none_of(identifier, is_lower);
    return implementation || capitals;
}

/// A name of the same letters that no macro can have: single underscores between its words, none before, and lower
/// case where it needs to be.
std::string tamed(std::string_view identifier) {
    std::string out;
    for (const char c : identifier) {
        if (c != '_' || (!out.empty() && out.back() != '_')) out += c;
    }
    while (out.ends_with('_')) out.pop_back();
    if (out.empty() || is_digit(out[0])) out.insert(0, "m");
    // A capital behind the typedef's underscore, or capitals only.
    if (may_be_macro(out) || may_be_macro("_" + out)) std::ranges::transform(out, out.begin(), to_lower);
    return out;
}

/// The n-th name tried after `base`. In C one underscore joins them, never two.
std::string with_suffix(const std::string& base, uint32_t n, source_language language) {
    if (language == source_language::c && base.ends_with('_')) return base + std::to_string(n);
    return n == 1 ? base + "_" : base + "_" + std::to_string(n);
}

std::string derive(affix derived, const std::string& identifier) {
    return std::string(derived.before) + identifier + std::string(derived.after);
}

/// Takes one character, encoded in UTF-8, off the front of `text`; nothing but the first byte when it is not one.
std::optional<char32_t> take_utf8(std::string_view& text) {
    const auto lead = static_cast<uint8_t>(text[0]);
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xc2 && lead < 0xe0 ? 2
                          : lead >= 0xe0 && lead < 0xf0 ? 3
                          : lead >= 0xf0 && lead < 0xf5 ? 4
                                                        : 0;
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if (i >= text.size() || (static_cast<uint8_t>(text[i]) & 0xc0) != 0x80) {
            text.remove_prefix(1);
            return std::nullopt;
        }
        code = code << 6 | (static_cast<uint8_t>(text[i]) & 0x3f);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid =
        length != 0 && code >= smallest[length] && code <= 0x10ffff && !(code >= 0xd800 && code < 0xe000);
    text.remove_prefix(valid ? length : 1);
    return valid ? std::optional(code) : std::nullopt;
}

/// A character outside ASCII as Java escapes it: one or two UTF-16 units.
std::string java_escape(char32_t code) {
    if (code < 0x10000) return format("\\u%04x", static_cast<unsigned>(code));
    code -= 0x10000;
    return format("\\u%04x\\u%04x", static_cast<unsigned>(0xd800 + (code >> 10)),
                  static_cast<unsigned>(0xdc00 + (code & 0x3ff)));
}

bool is_control(char c) {
    return static_cast<uint8_t>(c) < 0x20 || c == 0x7f;
}

}  // namespace

bool identifier_scope::is_reserved(const std::string& identifier) const {
    const bool types = kind_ == kind::types;
    if (language_ == source_language::java) {
        return is_in(java_reserved, identifier) || (types && is_in(java_reserved_types, identifier));
    }
    // The guards of the structs are among the names that may be macros.
    return may_be_macro(identifier) || is_in(c_reserved, identifier) || (types && is_in(c_reserved_types, identifier));
}

std::string identifier_scope::claim(std::string_view name, std::initializer_list<affix> derived,
                                    const std::set<std::string>* blocked) {
    const auto fits = [&](const std::string& identifier) {
        return is_free(identifier) && std::ranges::all_of(derived, [&](affix each) {
                   const std::string other = derive(each, identifier);
                   return is_free(other) && !(blocked && blocked->contains(other));
               });
    };
    std::string base = sanitised(name);
    // A list of the macros can never be complete, so a name that may be one is changed by a rule: a suffix would
    // not make it safe, and the data would be laid out without the member that the macro took.
    const auto derives_macro = [&](affix each) { return may_be_macro(derive(each, base)); };
    if (language_ == source_language::c && (may_be_macro(base) || std::ranges::any_of(derived, derives_macro))) {
        base = tamed(base);
    }
    std::string identifier = base;
    for (uint32_t suffix = 1; !fits(identifier); ++suffix) identifier = with_suffix(base, suffix, language_);
    taken_.insert(identifier);
    for (const affix each : derived) taken_.insert(derive(each, identifier));
    return identifier;
}

std::string identifier_scope::claim_type(std::string_view name) {
    // In C the typedef beside the tag; C++ puts both in one scope.
    return language_ == source_language::c ? claim(name, {{"_", ""}}) : claim(name);
}

std::string comment_text(std::string_view text, source_language language) {
    std::string out;
    const auto put = [&](std::string_view piece) {
        // Splits "/*" and "*/" wherever they would form.
        if (!out.empty() && ((out.back() == '*' && piece[0] == '/') || (out.back() == '/' && piece[0] == '*'))) {
            out += ' ';
        }
        out += piece;
    };
    while (!text.empty()) {
        const std::string_view rest = text;
        const auto code = take_utf8(text);
        if (!code) {
            put("?");
        } else if (*code >= 0x80) {
            // Java reads escapes of the form \uXXXX even inside comments.
            put(language == source_language::java ? java_escape(*code) : rest.substr(0, rest.size() - text.size()));
        } else if (is_control(rest[0])) {
            put(" ");
        } else if (rest[0] == '\\' && language == source_language::java) {
            put("\\\\");
        } else {
            put(rest.substr(0, 1));
        }
    }
    return out;
}

std::string java_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const char c = text[0];
        const auto code = take_utf8(text);
        if (!code) {
            out += "\\ufffd";
        } else if (*code >= 0x80) {
            out += java_escape(*code);
        } else if (c == '"' || c == '\\') {
            out += {'\\', c};
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control(c)) {
            out += format("\\%03o", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace jme::pack

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "jcore/json/json.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcore.json");

namespace jme {
namespace {

constexpr char end_of_text = '\0';

bool is_one_of(char c, std::string_view characters) {
    return characters.find(c) != characters.npos;
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}
bool is_word_character(char c) {
    return c != end_of_text && !is_space(c) && !is_one_of(c, "\"'/\\:[]{},");
}

/// The second half of a character that is written as two escapes, if `text` begins with one.
std::optional<uint16_t> low_surrogate(std::string_view text) {
    const auto value = text.starts_with("\\u") ? parse_unsigned<uint16_t>(text.substr(2, 4), 16) : std::nullopt;
    return value && is_low_surrogate(*value) ? value : std::nullopt;
}

/// Resolves the escape at the start of `text`, which lies behind its backslash. Returns its length; 0 when it is none.
size_t append_escape(std::string& out, std::string_view text) {
    constexpr std::string_view letters = "\"'/\\bfnrt";
    constexpr std::string_view meanings = "\"'/\\\b\f\n\r\t";
    if (text.empty()) return 0;
    if (const size_t index = letters.find(text[0]); index != letters.npos) {
        out += meanings[index];
        return 1;
    }

    if (text[0] == 'x' || text[0] == 'u') {
        const size_t digits = text[0] == 'x' ? 2 : 4;
        const auto value = text.size() > digits ? parse_unsigned<uint16_t>(text.substr(1, digits), 16) : std::nullopt;
        if (!value) return 0;
        if (const auto low = is_high_surrogate(*value) ? low_surrogate(text.substr(1 + digits)) : std::nullopt) {
            append_utf8(out, join_surrogates(*value, *low));
            return (1 + digits) + (2 + digits);
        }
        // \x names a byte; \u names a character, which the system holds as UTF-8.
        if (text[0] == 'x') {
            out += static_cast<char>(*value);
        } else {
            append_utf8(out, *value);
        }
        return 1 + digits;
    }

    for (size_t digits = std::min<size_t>(text.size(), 3); digits > 0; --digits) {
        if (const auto byte = parse_unsigned<uint8_t>(text.substr(0, digits), 8)) {
            out += static_cast<char>(*byte);
            return digits;
        }
    }
    return 0;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (size_t slash; (slash = text.find('\\')) != text.npos;) {
        out += text.substr(0, slash);
        text.remove_prefix(slash + 1);
        const size_t length = append_escape(out, text);
        if (length == 0) out += '\\';
        text.remove_prefix(length);
    }
    return out += text;
}

/// The beginning of `text`, for the log. It stops short of a URL, which may hold a password.
std::string_view excerpt(std::string_view text, size_t length) {
    return text.substr(0, std::min(text.find("://"), length));
}

/// A recursive-descent reader. The first failure sticks, and from then on the text seems to have ended.
class decoder {
public:
    explicit decoder(std::string_view text) : text_(text) {}

    int error() const { return error_; }

    /// Null, and no failure, where a value may be left out: at the end of the text or of a container.
    json_ptr value(int depth) {
        const char first = next_token();
        if (first == end_of_text || first == ']' || first == '}') return nullptr;

        auto node = std::make_unique<json_node>();
        if (first == '{' || first == '[') {
            node->type = first == '{' ? json_type::object : json_type::array;
            container(*node, depth + 1);
        } else if (is_quote(first)) {
            node->type = json_type::string;
            node->value = quoted();
        } else {
            node->type = json_type::literal;
            node->value = word();
            if (is_one_of(peek(), "\"'\\:[{")) fail();
        }
        return node;
    }

    /// A script refuses a text with more than its one value, so nothing but blanks and comments may follow it.
    void expect_end() {
        if (next_token() != end_of_text) fail(json_invalid_character);
    }

    void log_failure() const {
        const std::string_view before = text_.substr(0, position_);
        const auto line = std::ranges::count(before, '\n');
        if (error_ == json_incomplete) {
            JME_ERR("json__decode(lines_index[%td]) not complete.", line);
        } else if (too_deep_) {
            JME_ERR("json__decode(lines_index[%td]) nested deeper than %d.", line, json_max_depth);
        } else {
            JME_ERR("json__decode(lines_index[%td]) failed meet err json string[%zu: %.*s].", line,
                    position_ - (before.rfind('\n') + 1), JME_SV(excerpt(text_.substr(position_), 16)));
        }
    }

private:
    char peek(size_t ahead = 0) const {
        return error_ == 0 && position_ + ahead < text_.size() ? text_[position_ + ahead] : end_of_text;
    }

    /// Fails for the character at the cursor.
    void fail() { fail(peek() == end_of_text ? json_incomplete : json_invalid_character); }
    void fail(json_error error) {
        if (error_ == 0) error_ = error;
    }

    /// Skips blanks and comments, and shows the character behind them.
    char next_token() {
        for (;;) {
            while (is_space(peek())) ++position_;
            if (peek() != '/') return peek();
            skip_comment();
        }
    }

    bool accept(char token) {
        const bool found = next_token() == token;
        position_ += found;
        return found;
    }

    void skip_comment() {
        const char kind = peek(1);
        if (kind != '/' && kind != '*') return fail(kind == end_of_text ? json_incomplete : json_invalid_character);
        position_ += 2;
        const auto at_end = [&] { return kind == '/' ? peek() == '\n' : peek() == '/' && text_[position_ - 1] == '*'; };
        while (peek() != end_of_text && !at_end()) ++position_;
        if (peek() != end_of_text) {
            ++position_;
        } else if (kind == '*') {
            fail();
        }
    }

    std::string_view word() {
        const size_t start = position_;
        while (is_word_character(peek())) ++position_;
        if (position_ == start) fail();
        return text_.substr(start, position_ - start);
    }

    std::string quoted() {
        const char quote = text_[position_++];
        const size_t start = position_;
        for (char c; (c = peek()) != quote; position_ += c == '\\' && position_ + 1 < text_.size() ? 2 : 1) {
            if (c == end_of_text || c == '\n') {
                fail();
                return {};
            }
        }
        const size_t end = position_++;
        return unescape(text_.substr(start, end - start));
    }

    void container(json_node& node, int depth) {
        if (depth > json_max_depth) {
            too_deep_ = error_ == 0;
            return fail(json_invalid_character);
        }
        ++position_;
        const char closing = node.type == json_type::object ? '}' : ']';
        if (accept(closing)) return;
        std::unordered_map<std::string_view, size_t> places;
        do {
            // A comma may follow the last member or element, as scripts allow.
            if (next_token() == closing) break;
            json_ptr child = node.type == json_type::object ? member(depth) : element(depth);
            if (child) add(node, std::move(child), places);
        } while (accept(','));
        if (!accept(closing)) fail();
    }

    /// As in a script, the last of equal names wins, in the place of the first.
    static void add(json_node& node, json_ptr child, std::unordered_map<std::string_view, size_t>& places) {
        child->parent = &node;
        if (node.type == json_type::object) {
            if (const auto found = places.find(child->name); found != places.end()) {
                const size_t place = found->second;
                places.erase(found);
                node.children[place] = std::move(child);
                places.emplace(node.children[place]->name, place);
                return;
            }
            places.emplace(child->name, node.children.size());
        }
        node.children.push_back(std::move(child));
    }

    json_ptr member(int depth) {
        std::string name = is_quote(next_token()) ? quoted() : std::string(word());
        if (!accept(':')) fail();
        json_ptr node = value(depth);
        if (node) node->name = std::move(name);
        return node;
    }

    json_ptr element(int depth) {
        json_ptr node = value(depth);
        if (!node) fail();
        return node;
    }

    const std::string_view text_;
    size_t position_ = 0;
    int error_ = 0;
    bool too_deep_ = false;
};

}  // namespace

json_ptr json_decode(std::string_view text, int* error) {
    decoder reader(text);
    json_ptr root = reader.value(0);
    reader.expect_end();
    if (error) *error = reader.error();
    if (reader.error() == 0) return root;

    reader.log_failure();
    JME_ERR("json_decode(text_len[%zu], text[%.*s]) decode failed.", text.size(), JME_SV(excerpt(text, 32)));
    return nullptr;
}

}  // namespace jme

// JSON trees. The dialect is that of a script: keys may be bare, either quote serves, comments and a last comma are
// allowed, and of equal names the last wins. Scalars keep their text, and the getters convert it. A tree has no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jme {

enum class json_type {
    integer = 0,
    literal = 1,  ///< any unquoted value: numbers, true, null, bare words
    string = 2,
    object = 3,
    array = 4,
};

struct json_node;
using json_ptr = std::unique_ptr<json_node>;

struct json_node {
    json_type type = json_type::object;
    std::string name;   ///< empty for roots and array elements
    std::string value;  ///< a scalar's text
    std::vector<json_ptr> children;
    json_node* parent = nullptr;

    bool is_container() const { return type == json_type::object || type == json_type::array; }
};

enum json_error {
    json_no_value = -1,  ///< no node, a container, or an empty text
    json_not_an_int = -5,
    json_not_a_double = -6,
    json_invalid_character = -7,  ///< or nested deeper than `json_max_depth`
    json_incomplete = -8,
};

inline constexpr int json_max_depth = 256;

/// The tree of the one value in `text`. Null for a text without a value (`error` 0) and for a malformed one, which
/// includes a text with more than one value.
json_ptr json_decode(std::string_view text, int* error = nullptr);

/// Compact text that a script can evaluate. Names stay bare where they are identifiers.
std::string json_encode(const json_node& node);

/// `text` as `json_encode` writes it between quotes. Safe inside either kind of quote.
std::string json_escape(std::string_view text);

/// One step of `json_escape`, for writers that fill a buffer of their own: the bytes taken off the front of `text`,
/// and what stands for them, which views `text`, a constant or `scratch`.
struct json_escape_step {
    size_t taken;
    std::string_view written;
};
inline constexpr size_t json_escape_scratch = 4;
json_escape_step json_escape_next(std::string_view text, std::array<char, json_escape_scratch>& scratch);

/// Gives `write` the pieces of escaped `text` in order.
template <class Write>
void json_escape_pieces(std::string_view text, Write write) {
    std::array<char, json_escape_scratch> scratch;
    while (!text.empty()) {
        const json_escape_step step = json_escape_next(text, scratch);
        write(step.written);
        text.remove_prefix(step.taken);
    }
}

/// A new root.
json_ptr json_create_object();
json_ptr json_create_array();

/// These append a child and return it; null when `parent` is null or no container.
json_node* json_create_object(json_node* parent, std::string_view name);
json_node* json_create_array(json_node* parent, std::string_view name);
json_node* json_create_string(json_node* parent, std::string_view name, std::string_view value);
json_node* json_create_int(json_node* parent, std::string_view name, int32_t value);
json_node* json_create_int64(json_node* parent, std::string_view name, int64_t value);
json_node* json_create_double(json_node* parent, std::string_view name, double value);

/// A deep copy, as a new root or as the last child of `parent`.
json_ptr json_dup(const json_node& source);
json_node* json_dup(json_node* parent, const json_node& source);

/// Takes a child out of its parent and frees it. A root is left to its owner.
void json_destroy(json_node* child);

/// Copies the named members of one object into another. Objects of the same name are merged, other members replaced.
void json_merge(json_node& destination, const json_node& source);

/// The first child of that name, or null; `container` may be null. With `after`, the search starts behind that child
/// and wraps round, so a loop over equal names must stop itself.
const json_node* json_get_child(const json_node* container, std::string_view name, const json_node* after = nullptr);
json_node* json_get_child(json_node* container, std::string_view name, const json_node* after = nullptr);

/// These read any scalar and return 0 or a `json_error`. Without a value the numbers leave `result` alone; after an
/// invalid character only `json_get_int` does, and the others set 0. The integer getters take a number as a script
/// writes it, fraction and exponent too, cut toward zero; one beyond their range is its nearest end, never wrapped.
/// Hexadecimal digits without a sign are a pattern of bits: "0xffffffff" is -1 for `json_get_int`.
int json_get_int(const json_node* node, int32_t& result);
int json_get_int64(const json_node* node, int64_t& result);
int json_get_double(const json_node* node, double& result);

/// `result` views the node's text; it is empty after a failure.
int json_get_string(const json_node* node, std::string_view& result);

}  // namespace jme

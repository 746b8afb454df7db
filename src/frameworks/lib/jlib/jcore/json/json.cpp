#include "jcore/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("lib.jlib.jcore.json");

namespace jme {
namespace {

json_ptr new_node(json_type type, std::string_view name = {}, std::string value = {}) {
    return std::make_unique<json_node>(json_node{type, std::string(name), std::move(value)});
}

json_node* append(json_node* parent, json_ptr child) {
    if (!parent || !parent->is_container()) {
        JME_ERR("json__new_object() failed with invalid parent type.");
        return nullptr;
    }
    child->parent = parent;
    return parent->children.emplace_back(std::move(child)).get();
}

auto place_of(auto& children, const json_node* child) {
    return std::ranges::find(children, child, &json_ptr::get);
}

bool has_value(const json_node* node) {
    return node && !node->is_container() && !node->value.empty();
}

struct integer_value {
    int64_t value = 0;
    uint64_t bits = 0;  ///< of hexadecimal digits without a sign, which are a pattern: 0 for any other number
};

constexpr uint64_t int64_magnitude = uint64_t{1} << 63;

int64_t with_sign(bool negative, uint64_t magnitude) {
    if (negative) return magnitude >= int64_magnitude ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude >= int64_magnitude ? INT64_MAX : static_cast<int64_t>(magnitude);
}

/// Up to 64 bits of a pattern, or the nearest end of the range.
std::optional<integer_value> read_hexadecimal(std::string_view digits, bool negative) {
    uint64_t value = 0;
    bool beyond = false;
    for (size_t index = 0; index < digits.size(); ++index) {
        const int digit = hex_digit_value(digits[index]);
        if (digit < 0) {
            JME_ERR("%s", number_text{.hexadecimal = true, .invalid = digits.substr(index)}.complaint().c_str());
            return std::nullopt;
        }
        beyond = beyond || (value >> 60) != 0;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    if (beyond) return integer_value{.value = negative ? INT64_MIN : INT64_MAX};
    if (negative) return integer_value{.value = with_sign(true, value)};
    return integer_value{.value = static_cast<int64_t>(value), .bits = value};
}

/// Digits with a fraction and an exponent, as a script writes numbers, cut toward zero.
std::optional<integer_value> read_decimal(std::string_view text, bool negative) {
    const std::string_view number = text;
    const auto take_digits = [&text] {
        const size_t count = std::min(text.find_first_not_of("0123456789"), text.size());
        const std::string_view digits = text.substr(0, count);
        text.remove_prefix(count);
        return digits;
    };
    const std::string_view whole = take_digits();
    bool has_digits = !whole.empty(), exponent = false;
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        has_digits = !take_digits().empty() || has_digits;
    }
    if (has_digits && (text.starts_with('e') || text.starts_with('E'))) {
        const std::string_view rest = text.substr(text.size() > 1 && (text[1] == '+' || text[1] == '-') ? 2 : 1);
        if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            text = rest;
            take_digits();
            exponent = true;
        }
    }
    if (!text.empty()) {
        JME_ERR("%s", number_text{.invalid = text}.complaint().c_str());
        return std::nullopt;
    }
    if (exponent) {
        double value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error == std::errc::result_out_of_range)
            value = number.find("e-") == number.npos && number.find("E-") == number.npos ? HUGE_VAL : 0;
        if (value >= 0x1p63) return integer_value{.value = negative ? INT64_MIN : INT64_MAX};
        return integer_value{.value = with_sign(negative, static_cast<uint64_t>(value))};
    }
    uint64_t magnitude = 0;
    for (const char digit : whole) {
        const uint64_t next = magnitude * 10 + static_cast<uint64_t>(digit - '0');
        magnitude = magnitude > int64_magnitude / 10 ? int64_magnitude : std::min(next, int64_magnitude);
    }
    return integer_value{.value = with_sign(negative, magnitude)};
}

/// An optional '-', then "0x" and hexadecimal digits, or a decimal number. A value beyond the range is its nearest end,
/// never wrapped.
std::optional<integer_value> read_integer(const json_node& node) {
    std::string_view text = node.value;
    const bool negative = text.starts_with('-');
    text.remove_prefix(negative);
    if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
        return read_hexadecimal(text.substr(2), negative);
    }
    return read_decimal(text, negative);
}

}  // namespace

json_ptr json_create_object() {
    return new_node(json_type::object);
}

json_ptr json_create_array() {
    return new_node(json_type::array);
}

json_node* json_create_object(json_node* parent, std::string_view name) {
    return append(parent, new_node(json_type::object, name));
}

json_node* json_create_array(json_node* parent, std::string_view name) {
    return append(parent, new_node(json_type::array, name));
}

json_node* json_create_string(json_node* parent, std::string_view name, std::string_view value) {
    return append(parent, new_node(json_type::string, name, std::string(value)));
}

json_node* json_create_int(json_node* parent, std::string_view name, int32_t value) {
    return json_create_int64(parent, name, value);
}

json_node* json_create_int64(json_node* parent, std::string_view name, int64_t value) {
    return append(parent, new_node(json_type::integer, name, std::to_string(value)));
}

json_node* json_create_double(json_node* parent, std::string_view name, double value) {
    return append(parent, new_node(json_type::literal, name, fixed_text(value)));
}

json_ptr json_dup(const json_node& source) {
    json_ptr copy = new_node(source.type, source.name, source.value);
    for (const json_ptr& child : source.children) append(copy.get(), json_dup(*child));
    return copy;
}

json_node* json_dup(json_node* parent, const json_node& source) {
    return append(parent, json_dup(source));
}

void json_destroy(json_node* child) {
    if (child && child->parent) child->parent->children.erase(place_of(child->parent->children, child));
}

void json_merge(json_node& destination, const json_node& source) {
    if (destination.type != json_type::object || source.type != json_type::object) return;
    for (const json_ptr& member : source.children) {
        if (member->name.empty()) continue;
        json_node* existing = json_get_child(&destination, member->name);
        if (!existing) {
            json_dup(&destination, *member);
        } else if (existing->type == json_type::object && member->type == json_type::object) {
            json_merge(*existing, *member);
        } else {
            json_ptr copy = json_dup(*member);
            copy->parent = &destination;
            *place_of(destination.children, existing) = std::move(copy);
        }
    }
}

const json_node* json_get_child(const json_node* container, std::string_view name, const json_node* after) {
    if (!container || name.empty()) return nullptr;
    const auto& children = container->children;
    const size_t first = after ? static_cast<size_t>(place_of(children, after) - children.begin()) + 1 : 0;
    for (size_t i = 0; i < children.size(); ++i) {
        const json_node& child = *children[(first + i) % children.size()];
        if (child.name == name) return &child;
    }
    return nullptr;
}

json_node* json_get_child(json_node* container, std::string_view name, const json_node* after) {
    return const_cast<json_node*>(json_get_child(static_cast<const json_node*>(container), name, after));
}

int json_get_int(const json_node* node, int32_t& result) {
    if (!has_value(node)) return json_no_value;
    const std::optional<integer_value> number = read_integer(*node);
    if (!number) return json_not_an_int;
    if (number->bits == 0) {
        result = static_cast<int32_t>(std::clamp<int64_t>(number->value, INT32_MIN, INT32_MAX));
    } else {
        // Eight hexadecimal digits are 32 bits, such as a colour's.
        result = number->bits <= UINT32_MAX ? static_cast<int32_t>(static_cast<uint32_t>(number->bits)) : INT32_MAX;
    }
    return 0;
}

int json_get_int64(const json_node* node, int64_t& result) {
    if (!has_value(node)) return json_no_value;
    const std::optional<integer_value> number = read_integer(*node);
    result = number ? number->value : 0;
    return number ? 0 : json_not_an_int;
}

int json_get_double(const json_node* node, double& result) {
    if (!has_value(node)) return json_no_value;
    const auto value = str_to_double(node->value);
    result = value.value_or(0);
    return value ? 0 : json_not_a_double;
}

int json_get_string(const json_node* node, std::string_view& result) {
    result = has_value(node) ? std::string_view(node->value) : std::string_view();
    return result.empty() ? json_no_value : 0;
}

}  // namespace jme

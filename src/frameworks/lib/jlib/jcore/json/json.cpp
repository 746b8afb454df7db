#include "jcore/json/json.h"

#include <algorithm>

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

std::optional<int64_t> read_integer(const json_node& node) {
    const number_text number = read_number_text(node.value, "-");
    if (number.invalid.empty()) return number.value;
    JME_ERR("%s", number.complaint().c_str());
    return std::nullopt;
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
    int64_t value = 0;
    const int error = json_get_int64(node, value);
    if (error == 0) result = static_cast<int32_t>(value);
    return error;
}

int json_get_int64(const json_node* node, int64_t& result) {
    if (!has_value(node)) return json_no_value;
    const auto value = read_integer(*node);
    result = value.value_or(0);
    return value ? 0 : json_not_an_int;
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

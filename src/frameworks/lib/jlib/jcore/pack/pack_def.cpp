#include "jcore/pack/pack_def.h"

#include <algorithm>
#include <optional>

#include "jcore/crypto/crc.h"
#include "jcore/log/printf_ex.h"
#include "jcore/pack/record.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("lib.jlib.jcore.pack");

namespace jme {
namespace {

struct base_type {
    std::string_view name;
    pack_type type;
    uint32_t size;
    uint32_t fixed_magic = 0;
};

constexpr base_type base_types[] = {
    {"int8", pack_type::int8, 1},
    {"int16", pack_type::int16, 2},
    {"int32", pack_type::int32, 4},
    {"int64", pack_type::int64, 8},
    {"uint8", pack_type::uint8, 1},
    {"uint16", pack_type::uint16, 2},
    {"uint32", pack_type::uint32, 4},
    {"uint64", pack_type::uint64, 8},
    {"float32", pack_type::float32, 4},
    {"float64", pack_type::float64, 8},
    {"bytes", pack_type::bytes, pack::counted_slot_size, 0xb4abdf8b},
    {"lenstr", pack_type::lenstr, pack::counted_slot_size, 0xb4abdf8b},
    {"date", pack_type::date, 8, 0x0fa0f3c7},
    {"ip", pack_type::ip, 4, 0x27be8cd6},
};

constexpr std::string_view default_member_type = "int32";

enum type_class : uint8_t { integer_class = 1, float_class = 2, composite_class = 3 };

type_class class_of(pack_type type) {
    if (type <= pack_type::int64) return integer_class;
    return type <= pack_type::float64 ? float_class : composite_class;
}

/// Types that differ only in their sign, or in the NUL, have codes that differ only in the lowest bit.
bool type_compatible(const pack_def& a, const pack_def& b) {
    const bool has_partner = class_of(a.type) == integer_class || a.is_string();
    return a.type == b.type || (has_partner && (static_cast<uint32_t>(a.type) ^ 1) == static_cast<uint32_t>(b.type));
}

bool same_shape(const pack_def& a, const pack_def& b, bool loose) {
    if (a.data_size != b.data_size || a.type_magic != b.type_magic) return false;
    if (loose ? !type_compatible(a, b) : a.type != b.type) return false;
    return std::ranges::equal(a.members, b.members, [loose](const pack_def_member& x, const pack_def_member& y) {
        return x.slot_size == y.slot_size && x.layout == y.layout && same_shape(*x.def, *y.def, loose);
    });
}

uint32_t calc_magic(const pack_def& def) {
    byte_vector shape;
    byte_writer out(shape);
    out.u8(class_of(def.type)).be32(def.data_size * 8);
    for (const pack_def_member& member : def.members) {
        out.u8(0);
        if (member.is_inline()) {
            out.be32(member.max_count).be32(member.max_count);
        } else {
            out.be32(0).be32(member.layout == pack_layout::optional ? 1 : 2);
        }
        out.be32(member.def->type_magic);
    }
    return crc32_update(0, shape);
}

struct misalignment {
    std::string first;  ///< the path of the first member that is not aligned, and the size it wants
    uint32_t size = 0;
    uint32_t count = 0;
};

void find_misaligned(const pack_def& def, uint32_t base, const std::string& path, misalignment& found) {
    for (const pack_def_member& member : def.members) {
        const uint32_t position = base + member.offset;
        const uint32_t size = member.def->data_size;
        const std::string member_path = path.empty() ? member.name : path + "." + member.name;
        if (member.def->is_struct()) {
            find_misaligned(*member.def, position, member_path, found);
            continue;
        }
        const bool aligned =
            member.def->type == pack_type::date ? (position & 1) == 0 : (position & (size - 1) & 3) == 0;
        if (aligned) continue;
        if (found.count++ == 0) {
            found.first = member_path;
            found.size = member.def->type == pack_type::date ? 8 : size;
        }
    }
}

/// Only warns, once for a definition: records stay packed.
void check_align(const pack_def& def) {
    misalignment found;
    find_misaligned(def, 0, {}, found);
    if (found.count == 0) return;
    JME_WARN_ALWAYS("def[%s].[%s] not align [%u] bytes, and [%u] more members.", def.name.c_str(), found.first.c_str(),
                    found.size, found.count - 1);
}

pack_def* find(const pack_def_list& list, std::string_view name) {
    if (name.empty()) return nullptr;
    const auto found = std::ranges::find_if(list.defs, [name](const auto& def) { return def->name == name; });
    return found == list.defs.end() ? nullptr : found->get();
}

/// Empty when the element has no such attribute.
std::string_view attribute(const xml_node& element, std::string_view name) {
    const auto found = std::ranges::find(element.attributes, name, &xml_node::name);
    return found == element.attributes.end() ? std::string_view() : found->text;
}

struct count_range {
    uint32_t min = 1;
    uint32_t max = 1;

    pack_layout layout() const {
        if (min == max) return max == 1 ? pack_layout::single : pack_layout::fixed_array;
        return max == 1 ? pack_layout::optional : pack_layout::variable_array;
    }
};

/// "N", or "A-B" with the ends in either order and a missing end taken as 0.
std::optional<count_range> counts_parse(std::string_view text) {
    if (text.empty()) return count_range{};
    const auto number = [](std::string_view digits) { return digits.empty() ? 0U : parse_unsigned<uint32_t>(digits); };
    const size_t dash = text.find('-');
    const auto first = number(text.substr(0, dash));
    const auto second = dash == text.npos ? first : number(text.substr(dash + 1));
    if (!first || !second) {
        JME_ERR("invalid counts string[%.*s].", JME_SV(text));
        return std::nullopt;
    }
    const count_range counts{std::min(*first, *second), std::max(*first, *second)};
    if (dash != text.npos && counts.max == 0) {
        JME_ERR("invalid counts string[%.*s] with max[0] counts info.", JME_SV(text));
        return std::nullopt;
    }
    return counts;
}

uint64_t slot_size(count_range counts, const pack_def& type) {
    switch (counts.layout()) {
        case pack_layout::optional: return pack::address_size;
        case pack_layout::variable_array: return pack::counted_slot_size;
        default: return uint64_t{counts.max} * type.data_size;
    }
}

bool add_member(pack_def& def, const pack_def& type, const xml_node& element) {
    if (std::ranges::find(def.members, element.name, &pack_def_member::name) != def.members.end()) {
        JME_ERR("child name[%s] exist.", element.name.c_str());
        return false;
    }
    const auto counts = counts_parse(attribute(element, "counts"));
    if (!counts) {
        JME_ERR("get counts info of child[%s:%s] failed.", def.name.c_str(), element.name.c_str());
        return false;
    }
    const uint64_t size = slot_size(*counts, type);
    if (size > pack_max_size - def.data_size) {
        JME_ERR("size of child[%s:%s] overflow.", def.name.c_str(), element.name.c_str());
        return false;
    }
    const pack_def_member& member = def.members.emplace_back(pack_def_member{
        .name = element.name,
        .def = &type,
        .offset = def.data_size,
        .slot_size = static_cast<uint32_t>(size),
        .min_count = counts->min,
        .max_count = counts->max,
        .layout = counts->layout(),
        .info = std::string(attribute(element, "info")),
    });
    def.data_size += member.slot_size;
    def.has_addresses |= !member.is_inline() || (member.max_count > 0 && type.has_addresses);
    return true;
}

bool same_members(const pack_def& def, const xml_node& element);

bool same_member(const pack_def& def, const pack_def_member& member, const xml_node& child) {
    const std::string_view type = attribute(child, "type");
    if (type != member.def->name && !(type.empty() && member.def->name == default_member_type)) {
        JME_ERR("type name not same[%.*s!=%s].", JME_SV(type), member.def->name.c_str());
        return false;
    }
    if (child.name != member.name) {
        JME_ERR("type[%s]'s child name not same[%s!=%s].", def.name.c_str(), child.name.c_str(), member.name.c_str());
        return false;
    }
    const auto counts = counts_parse(attribute(child, "counts"));
    if (!counts) return false;
    if (counts->min != member.min_count || counts->max != member.max_count) {
        JME_ERR("child[%s.%s] counts info not same[%u-%u != %u-%u] failed.", def.name.c_str(), member.name.c_str(),
                counts->min, counts->max, member.min_count, member.max_count);
        return false;
    }
    if (!child.children.empty() && !same_members(*member.def, child)) {
        JME_ERR("type[%s.%s] at child[%s] not same.", def.name.c_str(), member.name.c_str(), child.name.c_str());
        return false;
    }
    return true;
}

/// Whether `element` describes an existing definition again. A base type matches any description.
bool same_members(const pack_def& def, const xml_node& element) {
    return !def.is_struct() ||
           std::ranges::equal(def.members, element.children, [&](const pack_def_member& member, const xml_node& child) {
               return same_member(def, member, child);
           });
}

bool alias_set(const pack_def_list& list, pack_def& def, std::string_view name) {
    if (name.empty() || name == def.name) return true;
    const pack_def* alias = find(list, name);
    if (!alias) return false;
    if (def.alias && def.alias != alias) {
        JME_ERR("definition[%s] alias type[%s] but exist alias[%s] not matched.", def.name.c_str(),
                def.alias->name.c_str(), alias->name.c_str());
        return false;
    }
    if (!same_shape(def, *alias, true)) {
        JME_ERR("definition[%s] alias type[%s] not matched.", def.name.c_str(), alias->name.c_str());
        return false;
    }
    def.alias = alias;
    return true;
}

const pack_def* build(pack_def_list& list, const xml_node& element, uint32_t depth);

bool build_member(pack_def_list& list, pack_def& def, const xml_node& element, size_t index, uint32_t depth) {
    const xml_node& child = element.children[index];
    if (child.name.empty()) {
        JME_ERR("definition [%s] miss child[%zu]'s name.", element.name.c_str(), index);
        return false;
    }
    const std::string_view type_name = attribute(child, "type");
    const bool unnamed = type_name.empty() && !child.children.empty();
    const pack_def* type =
        unnamed ? build(list, child, depth + 1) : find(list, type_name.empty() ? default_member_type : type_name);
    if (type && add_member(def, *type, child)) return true;

    if (type) {
        JME_ERR("definition [%s.%s] add child with type[%s] failed.", element.name.c_str(), child.name.c_str(),
                type->name.c_str());
    } else if (unnamed) {
        JME_ERR("definition [%s] build unnamed field[%zu] failed.", element.name.c_str(), index);
    } else {
        JME_ERR("definition [%s.%s] invalid field type[%.*s].", element.name.c_str(), child.name.c_str(),
                JME_SV(type_name));
    }
    return false;
}

/// A struct joins the list only when it is complete, so none can contain itself.
const pack_def* build_new(pack_def_list& list, const xml_node& element, uint32_t depth) {
    auto def = std::make_unique<pack_def>();
    def->name = attribute(element, "type");
    for (size_t index = 0; index < element.children.size(); ++index) {
        if (!build_member(list, *def, element, index, depth)) return nullptr;
        def->depth = std::max(def->depth, def->members.back().def->depth + 1);
    }
    if (def->depth > pack_max_depth) {
        JME_ERR("definition [%s:%s] nests structs deeper than [%u].", element.name.c_str(), def->name.c_str(),
                pack_max_depth);
        return nullptr;
    }
    // A struct described inside an unnamed member may have taken the name meanwhile.
    if (find(list, def->name)) {
        JME_ERR("add definition [%s:%s] failed.", element.name.c_str(), def->name.c_str());
        return nullptr;
    }
    def->type_magic = calc_magic(*def);
    check_align(*def);
    alias_set(list, *def, attribute(element, "alias"));
    return list.defs.emplace_back(std::move(def)).get();
}

/// `depth` counts the elements around `element` that are being built.
const pack_def* build(pack_def_list& list, const xml_node& element, uint32_t depth) {
    if (depth > pack_max_depth) {
        JME_ERR("definition [%s] nested deeper than [%u].", element.name.c_str(), pack_max_depth);
        return nullptr;
    }
    for (const xml_node& child : element.children) {
        if (!child.children.empty() && !attribute(child, "type").empty() && !build(list, child, depth + 1)) {
            JME_ERR("build definition [%s] failed.", element.name.c_str());
            return nullptr;
        }
    }
    pack_def* existing = find(list, attribute(element, "type"));
    if (!existing) return build_new(list, element, depth);

    if (!same_members(*existing, element)) {
        JME_ERR("definition[%s:%s] exist, but struct not same.", element.name.c_str(), existing->name.c_str());
        return nullptr;
    }
    if (const std::string_view alias = attribute(element, "alias"); !alias_set(list, *existing, alias)) {
        JME_WARN("definition[%s:%s] alias type[%.*s] invalid.", element.name.c_str(), existing->name.c_str(),
                 JME_SV(alias));
    }
    return existing;
}

/// Declarations, comments and processing instructions are not.
bool is_definition(const xml_node& element) {
    return !element.name.empty() && element.name[0] != '!' && element.name[0] != '?' && !element.children.empty();
}

}  // namespace

std::unique_ptr<pack_def_list> pack_def_list_create(const xml_node* root) {
    auto list = std::make_unique<pack_def_list>();
    for (const base_type& base : base_types) {
        pack_def& def = *list->defs.emplace_back(std::make_unique<pack_def>());
        def.type = base.type;
        def.name = base.name;
        def.data_size = base.size;
        def.type_magic = base.fixed_magic ? base.fixed_magic : calc_magic(def);
        def.has_addresses = def.is_string();
    }
    if (root && pack_def_list_append(*list, *root) != 0) {
        JME_ERR("append packet definition into list failed.");
        return nullptr;
    }
    return list;
}

int pack_def_list_append(pack_def_list& list, const xml_node& root) {
    for (const xml_node& element : root.children) {
        if (is_definition(element) && !build(list, element, 1)) {
            JME_ERR("build packet definition[%s] failed.", element.name.c_str());
            return -1;
        }
    }
    return 0;
}

const pack_def* pack_def_get(const pack_def_list& list, std::string_view type) {
    if (type.empty()) JME_ERR("pack_def_get(type[]).");
    return find(list, type);
}

int pack_def_compare(const pack_def* a, const pack_def* b, bool loose) {
    if (!a || !b) return -1;
    return same_shape(*a, *b, loose) ? 0 : 1;
}

uint32_t pack_def_get_magic(const pack_def* def) {
    return def ? def->type_magic : 0;
}

}  // namespace jme

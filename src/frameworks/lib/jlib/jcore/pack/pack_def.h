// Definitions of packed binary records. A list owns its definitions, which keep their addresses for as long as it
// lives. One thread builds a list; afterwards any number may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jcore/pack/xml_node.h"

namespace jme {

enum class pack_type : uint32_t {
    uint8 = 0,
    int8 = 1,
    uint16 = 2,
    int16 = 3,
    uint32 = 4,
    int32 = 5,
    uint64 = 6,
    int64 = 7,
    float32 = 10,
    float64 = 11,
    structure = 13,
    bytes = 14,   ///< a 32-bit length and a 64-bit address
    lenstr = 15,  ///< as bytes, with a NUL behind the content
    date = 16,
    ip = 17,
};

/// What a member's slot in the record holds.
enum class pack_layout : uint32_t {
    single = 1,          ///< the value
    optional = 2,        ///< the 64-bit address of the value, or 0
    fixed_array = 3,     ///< the values
    variable_array = 4,  ///< a 32-bit count and the 64-bit address of the first value
};

/// No record, with or without its data, is larger: sizes share an `int` with the error codes.
inline constexpr size_t pack_max_size = INT32_MAX;

/// Structs nest no deeper, so that the walks over a record have a bounded depth.
inline constexpr uint32_t pack_max_depth = 256;

struct pack_def;

struct pack_def_member {
    std::string name;
    const pack_def* def = nullptr;
    uint32_t offset = 0;
    uint32_t slot_size = 0;
    uint32_t min_count = 1;
    uint32_t max_count = 1;
    pack_layout layout = pack_layout::single;
    std::string info;

    bool is_inline() const { return layout == pack_layout::single || layout == pack_layout::fixed_array; }
    bool is_array() const { return layout == pack_layout::fixed_array || layout == pack_layout::variable_array; }
};

struct pack_def {
    pack_type type = pack_type::structure;
    std::string name;  ///< empty for an unnamed struct
    uint32_t data_size = 0;
    uint32_t type_magic = 0;               ///< a hash of the shape; names play no part
    bool has_addresses = false;            ///< false when a record is complete in its `data_size` bytes
    uint32_t depth = 0;                    ///< 0 for a base type, else 1 more than its deepest member's
    std::vector<pack_def_member> members;  ///< at least one in a struct
    const pack_def* alias = nullptr;

    bool is_struct() const { return type == pack_type::structure; }
    bool is_string() const { return type == pack_type::bytes || type == pack_type::lenstr; }
};

struct pack_def_list {
    std::vector<std::unique_ptr<pack_def>> defs;  ///< each behind those that it uses
};

/// The base types and the structs that the children of `root` describe; null when one of those is faulty.
std::unique_ptr<pack_def_list> pack_def_list_create(const xml_node* root = nullptr);

/// 0 or -1. The definitions completed before a faulty one stay in the list.
int pack_def_list_append(pack_def_list& list, const xml_node& root);

/// The definition of that name, or null.
const pack_def* pack_def_get(const pack_def_list& list, std::string_view type);

/// 0 for the same shape, 1 for another, -1 when one is null. `loose` overlooks signedness and takes bytes for lenstr.
int pack_def_compare(const pack_def* a, const pack_def* b, bool loose);

/// 0 for null.
uint32_t pack_def_get_magic(const pack_def* def);

}  // namespace jme

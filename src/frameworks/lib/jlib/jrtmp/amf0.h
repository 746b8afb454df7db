// AMF0, the encoding of RTMP's commands. Values own their content and have no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jcore/container/bytes.h"

namespace jme {

/// Each kind is its marker on the wire.
enum class amf_kind : uint8_t {
    number = 0x00,
    boolean = 0x01,
    string = 0x02,
    object = 0x03,
    null = 0x05,
    undefined = 0x06,
    ecma_array = 0x08,
    strict_array = 0x0a,
};

/// Converts from plain values, so that a command reads as it is documented: `{"createStream", 2, amf_kind::null}`.
struct amf_node {
    amf_kind kind = amf_kind::null;
    double number = 0;  ///< 0 or 1 for a boolean
    std::string text;
    std::string name;  ///< of a member of an object or an ECMA array
    std::vector<amf_node> children;

    amf_node(amf_kind empty_kind) : kind(empty_kind) {}
    amf_node(double value) : kind(amf_kind::number), number(value) {}
    amf_node(int value) : kind(amf_kind::number), number(value) {}
    amf_node(bool value) : kind(amf_kind::boolean), number(value) {}
    amf_node(std::string value) : kind(amf_kind::string), text(std::move(value)) {}
    amf_node(const char* value) : amf_node(std::string(value)) {}

    bool has_members() const { return kind == amf_kind::object || kind == amf_kind::ecma_array; }
    void add_member(std::string_view member_name, amf_node value);

    bool operator==(const amf_node&) const = default;
};

/// The body of a command or data message.
using amf_root = std::vector<amf_node>;

using amf_members = std::initializer_list<std::pair<std::string_view, amf_node>>;
amf_node amf_object(amf_members members);
amf_node amf_ecma_array(amf_members members);

/// What the decoder accepts. Real commands stay far below each.
inline constexpr size_t max_amf0_string_len = 4096;
inline constexpr size_t max_amf0_depth = 32;
inline constexpr size_t max_amf0_nodes = 4096;

/// The getters take and give null for what is absent or of another kind, so they chain. `k` counts from 1.
const amf_node* amf_get_kchild(const amf_root& root, size_t k);
const amf_node* amf_get_obj_child(const amf_node* object, std::string_view name);
std::optional<double> amf_get_num(const amf_node* node);
std::optional<std::string_view> amf_get_str(const amf_node* node);

/// The whole part of a number. Nothing for NaN and for what lies outside `lowest` to `highest`.
std::optional<int64_t> amf_get_int(const amf_node* node, int64_t lowest, int64_t highest);

/// Nothing when a text is too long for its 16-bit length.
std::optional<byte_vector> amf0_tree2buf(const amf_root& root);

std::optional<amf_root> amf0_buf2tree(byte_span data);

/// The same behind the format byte with which AMF3 messages begin.
std::optional<amf_root> amf3_buf2tree(byte_span data);

/// An indented listing for the log.
std::string amf_dump_tree(const amf_root& root);

}  // namespace jme

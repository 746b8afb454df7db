#include "jrtmp/amf0.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_amf");

namespace jme {
namespace {

/// Members end with an empty name and this marker.
constexpr uint8_t object_end_marker = 0x09;
constexpr size_t object_end_size = 3;

amf_node with_members(amf_kind kind, amf_members members) {
    amf_node node(kind);
    for (const auto& [name, value] : members) node.add_member(name, value);
    return node;
}

bool write_text(byte_writer& out, std::string_view text) {
    if (text.size() > UINT16_MAX) return false;
    out.be16(static_cast<uint16_t>(text.size())).text(text);
    return true;
}

bool write_value(byte_writer& out, const amf_node& node);

bool write_values(byte_writer& out, const std::vector<amf_node>& values) {
    return std::ranges::all_of(values, [&](const amf_node& value) { return write_value(out, value); });
}

bool write_members(byte_writer& out, const amf_node& node) {
    for (const amf_node& member : node.children) {
        if (!write_text(out, member.name) || !write_value(out, member)) return false;
    }
    out.be16(0).u8(object_end_marker);
    return true;
}

bool write_value(byte_writer& out, const amf_node& node) {
    out.u8(static_cast<uint8_t>(node.kind));
    switch (node.kind) {
        case amf_kind::number: out.be64(std::bit_cast<uint64_t>(node.number)); break;
        case amf_kind::boolean: out.u8(node.number != 0); break;
        case amf_kind::string: return write_text(out, node.text);
        case amf_kind::object: return write_members(out, node);
        case amf_kind::null:
        case amf_kind::undefined: break;
        case amf_kind::ecma_array: return write_members(out.be32(0), node);  // readers go by the end marker
        case amf_kind::strict_array:
            return write_values(out.be32(static_cast<uint32_t>(node.children.size())), node.children);
    }
    return true;
}

/// A failure empties the input, which ends every loop that is under way.
class decoder {
public:
    explicit decoder(byte_span data) : in_(data) {}

    bool ok() const { return in_.ok(); }
    const char* problem() const { return problem_; }

    amf_root read_root() {
        amf_root root;
        while (!in_.empty()) root.push_back(read_value(0));
        return root;
    }

private:
    void fail(const char* problem) {
        if (in_.ok()) problem_ = problem;
        in_.fail();
    }

    std::string_view read_text() {
        const size_t size = in_.be16();
        if (size > max_amf0_string_len) fail("amf0.string.len > MAX_AMF0_STRING_LEN");
        return in_.take_text(size);
    }

    void read_members(amf_node& node, size_t depth) {
        while (in_.remaining() >= object_end_size) {
            const std::string_view name = read_text();
            if (name.empty()) {
                if (in_.u8() != object_end_marker) fail("[obj|ecma_array] node less obj_end_marker");
                return;
            }
            node.add_member(name, read_value(depth));
        }
        if (in_.ok()) {
            JME_WARN(
                "amf0__buf2tree1() meet wrong. [object] node less obj_end_marker. system auto-complete "
                "obj_end_marker.");
        }
    }

    void read_elements(amf_node& node, size_t depth) {
        for (uint32_t count = in_.be32(); count > 0 && in_.ok(); --count) node.children.push_back(read_value(depth));
    }

    amf_node read_value(size_t depth) {
        if (depth >= max_amf0_depth) fail("values nested too deep");
        if (++nodes_ > max_amf0_nodes) fail("too many values");

        amf_node node(static_cast<amf_kind>(in_.u8()));
        switch (node.kind) {
            case amf_kind::number: node.number = std::bit_cast<double>(in_.be64()); break;
            case amf_kind::boolean: node.number = in_.u8() != 0; break;
            case amf_kind::string: node.text = read_text(); break;
            case amf_kind::ecma_array: in_.skip(sizeof(uint32_t)); [[fallthrough]];
            case amf_kind::object: read_members(node, depth + 1); break;
            case amf_kind::null:
            case amf_kind::undefined: break;
            case amf_kind::strict_array: read_elements(node, depth + 1); break;
            default: fail("unexpected marker type");
        }
        return node;
    }

    byte_reader in_;
    size_t nodes_ = 0;
    const char* problem_ = "a value cut short";
};

std::string markup(const amf_node& node) {
    switch (node.kind) {
        case amf_kind::number: return "<number>" + fixed_text(node.number) + "</number>";
        case amf_kind::boolean: return node.number != 0 ? "<boolean>true</boolean>" : "<boolean>false</boolean>";
        case amf_kind::string: return "<string>" + node.text + "</string>";
        case amf_kind::object: return "<object>";
        case amf_kind::null: return "<null/>";
        case amf_kind::undefined: return "<undefined/>";
        case amf_kind::ecma_array: return "<ecma array>";
        case amf_kind::strict_array: return "<strict array>";
    }
    return "<unknown/>";
}

void dump(std::string& out, const amf_node& node, size_t depth) {
    const auto add_line = [&](const std::string& text) { out.append(8 * depth++, ' ') += "|-------" + text + '\n'; };
    if (!node.name.empty()) add_line('<' + node.name + '>');
    add_line(markup(node));
    for (const amf_node& child : node.children) dump(out, child, depth);
}

}  // namespace

void amf_node::add_member(std::string_view member_name, amf_node value) {
    value.name = member_name;
    children.push_back(std::move(value));
}

amf_node amf_object(amf_members members) {
    return with_members(amf_kind::object, members);
}

amf_node amf_ecma_array(amf_members members) {
    return with_members(amf_kind::ecma_array, members);
}

const amf_node* amf_get_kchild(const amf_root& root, size_t k) {
    return k >= 1 && k <= root.size() ? &root[k - 1] : nullptr;
}

const amf_node* amf_get_obj_child(const amf_node* object, std::string_view name) {
    if (!object || !object->has_members()) return nullptr;
    const auto member = std::ranges::find(object->children, name, &amf_node::name);
    return member == object->children.end() ? nullptr : &*member;
}

std::optional<double> amf_get_num(const amf_node* node) {
    if (!node || node->kind != amf_kind::number) return std::nullopt;
    return node->number;
}

std::optional<std::string_view> amf_get_str(const amf_node* node) {
    if (!node || node->kind != amf_kind::string) return std::nullopt;
    return node->text;
}

std::optional<int64_t> amf_get_int(const amf_node* node, int64_t lowest, int64_t highest) {
    const double whole = std::trunc(amf_get_num(node).value_or(NAN));
    if (whole >= static_cast<double>(lowest) && whole <= static_cast<double>(highest)) {
        return static_cast<int64_t>(whole);
    }
    return std::nullopt;
}

std::optional<byte_vector> amf0_tree2buf(const amf_root& root) {
    byte_vector data;
    if (byte_writer out(data); write_values(out, root)) return data;
    JME_ERR("amf0__tree2buf() failed with a text of more than %d bytes.", UINT16_MAX);
    return std::nullopt;
}

std::optional<amf_root> amf0_buf2tree(byte_span data) {
    decoder in(data);
    amf_root root = in.read_root();
    if (in.ok()) return root;
    JME_ERR("amf0__buf2tree() failed with %s in [root] child node[%zu].", in.problem(), root.size());
    JME_TRACE("amf0__buf2tree() had read:\n%s", amf_dump_tree(root).c_str());
    return std::nullopt;
}

std::optional<amf_root> amf3_buf2tree(byte_span data) {
    if (!data.empty()) return amf0_buf2tree(data.subspan(1));
    JME_ERR("amf3__buf2tree() failed with an empty buffer.");
    return std::nullopt;
}

std::string amf_dump_tree(const amf_root& root) {
    std::string out = "<root>\n";
    for (const amf_node& node : root) dump(out, node, 0);
    return out;
}

}  // namespace jme

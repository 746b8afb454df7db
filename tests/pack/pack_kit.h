// What the packet library's tests, fuzz targets and benchmark share: just enough of an XML and a query reader to write
// their input as text, and a definition with a member of every kind.
#pragma once

#include <stdexcept>

#include "jcore/pack/pack_binary.h"
#include "jcore/pack/pack_http.h"
#include "jcore/pack/pack_json.h"
#include "jcore/pack/pack_serial.h"
#include "jcore/pack/pack_xml.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"

namespace jme::test {

// Works through one reference at a time: "a&lt;b" yields "a", then the name "lt" adds '<', then
// "b". A name that is not in the table adds nothing. A numeric reference stands for a single byte,
// so "&#13;" is a carriage return, and a number that does not parse adds a NUL byte.
inline std::string resolve_references(std::string_view text) {
    constexpr std::pair<std::string_view, char> entities[] = {
        {"quot", '"'}, {"amp", '&'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}};
    std::string out(take_until(text, "&"));
    while (!text.empty()) {
        const std::string_view name = take_until(text, ";");
        if (name.starts_with('#')) out += static_cast<char>(parse_unsigned<uint8_t>(name.substr(1)).value_or(0));
        for (const auto& [entity, character] : entities) {
            if (name == entity) out += character;
        }
        out += take_until(text, "&");
    }
    return out;
}

/// Reads up to the parent's closing tag. Attribute values take single quotes. Any text gives some tree.
inline void read_content(xml_node& parent, std::string_view& text, int depth_left) {
    // The text before the first child is all that is kept; what stands between or after the
    // children is dropped by the loop's step.
    parent.text = resolve_references(take_until(text, "<"));
    for (; !text.empty(); take_until(text, "<")) {
        std::string_view tag = take_until(text, ">");
        // The name in a closing tag is not compared, so whichever one comes first ends this
        // element.
        if (tag.starts_with('/')) return;
        // The depth bounds the recursion. At zero an element is still added, but what it contains
        // is read as its siblings.
        const bool has_content = !tag.ends_with('/') && depth_left > 0;
        tag = trim_right(tag, "/");
        // The reference stays valid during the recursion, which appends to the element's own
        // children and not to this vector.
        xml_node& element = parent.children.emplace_back(xml_node{std::string(take_until(tag, " "))});
        while (!tag.empty()) {
            // For "type='int8' counts='2'" the pieces are "type=", "int8", " counts=" and "2";
            // trimming blanks and '=' leaves the names. Values are stored as they stand, with no
            // references resolved.
            const std::string_view name = trim(take_until(tag, "'"), " =");
            element.attributes.push_back({std::string(name), std::string(take_until(tag, "'"))});
        }
        if (has_content) read_content(element, text, depth_left - 1);
    }
}

/// A root whose children are the text's outermost elements.
inline xml_node read_xml(std::string_view text) {
    xml_node root;
    read_content(root, text, 32);
    return root;
}

// A parameter without '=' gets an empty value, which the tests use to mark a struct as present. A
// value may itself contain '='. Nothing is percent-decoded.
inline std::vector<http_param> read_query(std::string_view query) {
    std::vector<http_param> params;
    for (std::string_view pair : split(query, "&")) {
        const std::string_view name = take_until(pair, "=");
        params.push_back({std::string(name), std::string(pair)});
    }
    return params;
}

/// A list that stands for its last definition.
class definition {
public:
    // The member initializer has created the list before this body runs. The source may define
    // several types, later ones using earlier ones.
    explicit definition(std::string_view source) {
        if (pack_def_list_append(*list, read_xml(source)) != 0) throw std::invalid_argument(std::string(source));
    }

    // The reference belongs to the list, so it must not outlive this object.
    operator const pack_def&() const { return *list->defs.back(); }
    const pack_def* get() const { return list->defs.back().get(); }
    const pack_def* operator->() const { return get(); }

    std::unique_ptr<pack_def_list> list = pack_def_list_create();
};

/// The struct "t" with these members.
inline definition struct_of(const std::string& members) {
    return definition("<d type='t'>" + members + "</d>");
}

// The "pts" member names its inline struct "point", which "at" then uses by that name, so their
// order matters. "voids" has elements that take no bytes.
inline constexpr std::string_view everything_source = R"(
        <d type='everything'>
          <i8 type='int8'/> <u8 type='uint8'/> <i16 type='int16'/> <u16 type='uint16' counts='2'/>
          <i32/> <u32 type='uint32'/> <i64 type='int64'/> <u64 type='uint64'/>
          <f32 type='float32'/> <f64 type='float64'/> <when type='date'/> <from type='ip'/>
          <name type='lenstr' info='who'/> <blob type='bytes'/> <tags type='lenstr' counts='0-4'/>
          <pts type='point' counts='-8'> <x/> <y/> </pts>
          <home counts='0-1'> <city type='lenstr'/> <at type='point'/> <codes type='uint8' counts='-3'/> </home>
          <pair counts='2'> <key type='bytes' counts='0-1'/> </pair>
          <voids counts='-2'> <none counts='0'/> </voids>
          <spare type='int64' counts='0-1'/> <nothing type='lenstr' counts='0'/> <last type='uint8'/>
        </d>)";

// Built on first use and kept until the program ends, so tests may hold the reference.
inline const pack_def& everything() {
    static const definition def(everything_source);
    return def;
}

// Must equal the export byte for byte, because tests compare the two. Absent members such as
// "spare" are left out, and 64-bit integers are quoted hexadecimal, since a script's number is
// exact only up to 2^53.
inline constexpr std::string_view everything_json =
    R"({i8:-128,u8:255,i16:-2,u16:[1,65535],i32:-2147483648,u32:4294967295,i64:"-0x8000000000000000",)"
    R"(u64:"0x100000000",f32:0.250000,f64:-100000000000000000000.000000,when:"2013-5-7 8:9:10",from:"10.0.0.1",)"
    R"(name:"a<b \"c\" & \'d\'\r\n",blob:"\\\t",tags:["x","","yz"],pts:[{x:1,y:2},{x:3,y:4}],)"
    R"(home:{city:"Oslo",at:{x:5,y:6},codes:[7]},pair:[{},{key:"k"}],last:9})";

/// Empty when the export fails.
inline std::string json_of(const pack_def& def, const void* record, size_t room = 4096) {
    // A negative result is clamped to zero, which turns an error code into an empty string.
    std::string text(room, '?');
    text.resize(static_cast<size_t>(std::max(pack_export_as_json(def, record, text), 0)));
    return text;
}

/// Empty when the encoding fails.
inline byte_vector serial_of(const pack_def& def, const void* record, uint32_t flags) {
    // Size and encoding have to be asked for with the same flags; an encoding of another length
    // than the announced one counts as failed.
    byte_vector form(static_cast<size_t>(pack_serial_get_size(def, record, flags)), 0xee);
    if (pack_serial_encode(def, record, form, flags) != std::ssize(form)) form.clear();
    return form;
}

/// A self-contained record with absolute addresses.
inline std::unique_ptr<uint8_t[]> record_from(const pack_def& def, std::string_view json) {
    // The text must decode, as the result is dereferenced at once. The copy returned at the end
    // lets this buffer go.
    byte_vector buffer(4096 + 4 * json.size(), 0xee);
    if (pack_import_from_json(def, *json_decode(json), buffer) < 0) throw std::invalid_argument(std::string(json));
    return pack_dup_create(def, buffer.data());
}

}  // namespace jme::test

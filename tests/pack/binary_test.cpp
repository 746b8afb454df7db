#include <gtest/gtest.h>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/jpbuf.h"
#include "pack_kit.h"
#include "support/support.h"

namespace jme::test {
namespace {

TEST(definitions, magics_are_those_that_zlib_computes) {
    const definition point = struct_of("<x/><y/>");
    const std::pair<const char*, uint32_t> magics[] = {{"int8", 0xf599569f},    {"uint8", 0xf599569f},
                                                       {"int16", 0xe6f5cec9},   {"uint32", 0xc02cfe65},
                                                       {"int64", 0x8d9e9f3d},   {"float32", 0x878c84b5},
                                                       {"float64", 0xca3ee5ed}, {"bytes", 0xb4abdf8b},
                                                       {"lenstr", 0xb4abdf8b},  {"date", 0x0fa0f3c7},
                                                       {"ip", 0x27be8cd6},      {"t", 0x001f0ced},
                                                       {"unknown", 0},          {"", 0}};
    for (const auto& [name, magic] : magics) {
        EXPECT_EQ(pack_def_get_magic(pack_def_get(*point.list, name)), magic) << name;
    }
    EXPECT_EQ(point.list->defs.size(), 14U + 1);
    EXPECT_EQ(struct_of("<a type='uint8' counts='0-4'/>")->type_magic, 0xb4abdf8b);
    EXPECT_EQ(struct_of("<a type='uint8' counts='4'/>")->type_magic, 0x27be8cd6U);
}

TEST(definitions, counts_choose_the_slot) {
    using enum pack_layout;
    const std::tuple<std::string, pack_layout, uint32_t, uint32_t, uint32_t> cases[] = {
        {"", single, 1, 1, 4},
        {"3", fixed_array, 3, 3, 12},
        {"0", fixed_array, 0, 0, 0},
        {"0-1", optional, 0, 1, 8},
        {"1-0", optional, 0, 1, 8},
        {"2-5", variable_array, 2, 5, 12},
        {"-5", variable_array, 0, 5, 12},
        {"5-", variable_array, 0, 5, 12}};
    for (const auto& expected : cases) {
        const std::string& counts = std::get<0>(expected);
        const definition def = struct_of("<a type='uint8'/><b counts='" + counts + "'/>");
        const pack_def_member& b = def->members[1];
        EXPECT_EQ(std::tuple(counts, b.layout, b.min_count, b.max_count, b.slot_size), expected);
        EXPECT_EQ(std::pair(b.offset, def->data_size), std::pair(1U, 1 + b.slot_size));
    }
}

TEST(definitions, a_faulty_one_never_joins_the_list) {
    for (const std::string member : {"<b counts='0-0'/>", "<b counts='3x'/>", "<b counts='1-2-3'/>",
                                     "<b counts='4294967296'/>", "<b counts='1073741824'/>", "<b counts='536870911'/>",
                                     "<a/>", "<b type='unknown'/>", "<b type='t' counts='-1'/>", "</>"}) {
        const auto list = pack_def_list_create();
        xml_node source = read_xml("<d type='good'><a/></d><d type='t'><a/>" + member + "</d>");
        source.children[1].children.resize(2);  // the last case: a member without a name
        EXPECT_EQ(pack_def_list_append(*list, source), -1) << member;
        EXPECT_EQ(pack_def_list_append(*list, source), -1) << member;
        EXPECT_TRUE(pack_def_get(*list, "good"));
        EXPECT_FALSE(pack_def_get(*list, "t")) << member;
        EXPECT_FALSE(pack_def_list_create(&source));
    }
}

/// The struct "t" around `levels` unnamed structs, each the only member of the one before.
xml_node nested(uint32_t levels) {
    xml_node root = read_xml("<d type='t'/>");
    xml_node* inner = &root.children[0];
    for (uint32_t level = 1; level < levels; ++level) inner = &inner->children.emplace_back(xml_node{"m"});
    inner->children.push_back(xml_node{"x"});
    return root;
}

/// Without a recursion as deep as the tree.
void dismantle(xml_node&& tree) {
    for (xml_node node = std::move(tree); !node.children.empty();) {
        xml_node next = std::move(node.children.back());
        node = std::move(next);
    }
}

TEST(definitions, nest_no_deeper_than_the_bound) {
    printf_ex_level_set("", 0);
    for (const uint32_t levels : {pack_max_depth, pack_max_depth + 1, uint32_t{30'000}}) {
        xml_node source = nested(levels);
        const auto list = pack_def_list_create();
        EXPECT_EQ(pack_def_list_append(*list, source), levels <= pack_max_depth ? 0 : -1) << levels;
        if (const pack_def* def = pack_def_get(*list, "t")) {
            EXPECT_EQ(def->depth, levels);
        }
        dismantle(std::move(source));
    }

    // Named structs add up in the same way.
    const auto list = pack_def_list_create();
    std::string chain = "<d type='s1'><x/></d>";
    for (uint32_t level = 2; level <= pack_max_depth + 1; ++level) {
        chain += format("<d type='s%u'><m type='s%u'/></d>", level, level - 1);
    }
    EXPECT_EQ(pack_def_list_append(*list, read_xml(chain)), -1);
    EXPECT_TRUE(pack_def_get(*list, format("s%u", pack_max_depth)));
    EXPECT_FALSE(pack_def_get(*list, format("s%u", pack_max_depth + 1)));
}

TEST(definitions, warn_once_of_members_out_of_line) {
    std::string members = "<a type='uint8'/>";
    for (int i = 0; i < 23; ++i) members += format("<m%d/>", i);
    printf_ex_level_set("lib.jlib.jcore.pack", 2);
    testing::internal::CaptureStdout();
    const definition def("<d type='in'><b type='uint8'/><c type='date'/></d><d type='t'>" + members +
                         "<z type='uint8'/><in type='in'/></d>");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::ranges::count(log, '\n'), 2) << log;
    EXPECT_NE(log.find("def[in].[c] not align [8] bytes, and [0] more members."), log.npos) << log;
    EXPECT_NE(log.find("def[t].[m0] not align [4] bytes, and [23] more members."), log.npos) << log;
}

TEST(definitions, a_repeated_one_must_have_the_same_members) {
    const definition def("<?xml/><!x><a/></!x><empty type='e'/><d type='t'><a/><in><b counts='2'/></in></d>");
    const std::pair<std::string, int> cases[] = {{"<a type='int32'/><in><b counts='2-2'/></in>", 0},
                                                 {"<a/><in><b counts='3'/></in>", -1},
                                                 {"<z/><in><b counts='2'/></in>", -1},
                                                 {"<a type='uint32'/><in><b counts='2'/></in>", -1},
                                                 {"<a/>", -1},
                                                 {"<a/><in><b counts='2'/></in><more/>", -1},
                                                 {"<a/><in><b counts='2'/><more/></in>", -1}};
    for (const auto& [members, result] : cases) {
        EXPECT_EQ(pack_def_list_append(*def.list, read_xml("<d type='t'>" + members + "</d>")), result) << members;
        EXPECT_EQ(def.list->defs.size(), 14U + 2);
    }
}

TEST(definitions, comparison_and_aliases_go_by_shape) {
    const definition all(R"(
        <d type='a'><x/><s type='lenstr'/></d>
        <d type='renamed' alias='a'><p/><q type='lenstr'/></d>
        <d type='loose' alias='a'><x type='uint32'/><s type='bytes'/></d>
        <d type='other' alias='a'><x type='float32'/><s type='lenstr'/></d>
        <d type='renamed' alias='loose'><p/><q type='lenstr'/></d>)");
    const pack_def* a = pack_def_get(*all.list, "a");
    for (const auto& [name, strict, loose] : {std::tuple("renamed", 0, 0), {"loose", 1, 0}, {"other", 1, 1}}) {
        const pack_def* b = pack_def_get(*all.list, name);
        EXPECT_EQ(pack_def_compare(a, b, false), strict) << name;
        EXPECT_EQ(pack_def_compare(a, b, true), loose) << name;
        EXPECT_EQ(b->alias, loose == 0 ? a : nullptr) << name;
    }
    EXPECT_EQ(pack_def_compare(a, nullptr, true), -1);
}

// The golden forms were made with Python's struct and zlib.
class serial_form : public testing::Test {
protected:
    const definition def{
        "<d type='abc'><x type='uint8'/><s type='lenstr'/><o counts='0-1'/><v type='uint16' counts='-9'/></d>"};
    const std::string json = R"({x:7,s:"abc",o:-2,v:[1,2]})";
    const byte_vector golden =
        hex("03036162 63000000 c029f68b 07030000 00240000 00000000 00280000 00000000 00020000 002c0000 00000000 "
            "00000000 61626300 feffffff 01000200");

    // Where the golden form keeps its fields.
    static constexpr size_t s_length = 13, s_address = 17, o_address = 25, v_count = 33, v_address = 37, s_nul = 51;

    std::string decoded(byte_vector form) const {
        const void* record = pack_serial_decode(def.get(), form);
        return record ? json_of(def, record) : "refused";
    }
    byte_vector with(size_t position, std::string_view digits) const {
        byte_vector form = golden;
        std::ranges::copy(hex(digits), form.data() + position);
        return form;
    }
};

TEST_F(serial_form, is_the_same_bytes_at_any_address) {
    const auto record = record_from(def, json);
    for (size_t shift = 0; shift < 4; ++shift) {
        byte_vector buffer(shift + golden.size(), 0xee);
        const auto form = std::span(buffer).subspan(shift);
        EXPECT_EQ(pack_serial_encode(def, record.get(), form, 0xf8 | pack_with_magic | pack_with_name),
                  std::ssize(golden));
        EXPECT_EQ(to_vector(form), golden);
        EXPECT_EQ(json_of(def, pack_serial_decode(def.get(), form)), json);
    }
}

TEST_F(serial_form, decodes_from_any_base_and_again_in_place) {
    for (byte_vector form : {hex("04000000 00000010 00000000 07030000 00240000 10000000 00280000 10000000 00020000 "
                                 "002c0000 10000000 00000000 61626300 feffffff 01000200"),
                             hex("04000000 d8ffffff 00000000 07030000 00fcffff ff000000 00000000 00010000 00020000 "
                                 "00040000 00010000 00000000 61626300 feffffff 01000200"),
                             serial_of(def, record_from(def, json).get(), pack_with_base)}) {
        for (int round = 0; round < 2; ++round) {
            pack_serial_head head;
            EXPECT_EQ(json_of(def, pack_serial_decode(def.get(), form, &head)), json);
            EXPECT_EQ(head.base, pack_address(&form[12]));
        }
    }
}

TEST_F(serial_form, the_header_can_be_read_alone) {
    byte_vector form = with(0, "5b");
    pack_serial_head head;
    EXPECT_EQ(pack_serial_decode(nullptr, form, &head), &form[12]);
    EXPECT_EQ(head.flags, 0x7aU);
    EXPECT_EQ(head.type_name, "abc");
    EXPECT_EQ(head.type_magic, def->type_magic);
    EXPECT_EQ(head.data.size(), form.size() - 12);
    EXPECT_FALSE(pack_serial_decode(nullptr, form));
}

TEST_F(serial_form, hostile_bytes_are_refused) {
    const std::tuple<const char*, size_t, const char*> cases[] = {{"flag bit 7", 0, "83"},
                                                                  {"no name", 1, "00"},
                                                                  {"long name", 1, "ff"},
                                                                  {"other name", 2, "78"},
                                                                  {"other magic", 8, "00"},
                                                                  {"string too long", s_length, "ffffffff"},
                                                                  {"string in the record", s_address, "01"},
                                                                  {"string without its NUL", s_nul, "21"},
                                                                  {"overlapping blocks", o_address, "24"},
                                                                  {"beyond the end", o_address, "2d"},
                                                                  {"size wraps in 32 bits", v_count, "00000080"},
                                                                  {"count without address", v_address, "00"}};
    for (const auto& [what, position, digits] : cases) EXPECT_EQ(decoded(with(position, digits)), "refused") << what;
    for (size_t size = 0; size < golden.size(); ++size) {
        EXPECT_EQ(decoded(to_vector(byte_span(golden).first(size))), "refused") << size;
    }
}

TEST_F(serial_form, keeps_no_address_of_the_sender) {
    byte_vector form = with(s_length, "00000000 efbeadde efbeadde 00000000 efbeadde 00000000 30000000 efbeadde");
    ASSERT_TRUE(pack_serial_decode(def.get(), form));
    EXPECT_EQ(to_vector(byte_span(form).subspan(s_length, 32)), byte_vector(32));

    form = with(o_address + 4, "01");
    EXPECT_EQ(decoded(form), json);
    form[0] |= 0x08;  // now the high halves count
    EXPECT_EQ(decoded(form), "refused");
}

TEST_F(serial_form, needs_a_name_of_1_to_254_bytes_to_carry_one) {
    for (const auto& [length, result] : {std::pair(0U, -2), {254, 260}, {255, -2}}) {
        const definition named("<d type='" + std::string(length, 'n') + "'><a/></d>");
        byte_vector buffer(512);
        EXPECT_EQ(pack_serial_encode(named, &length, buffer, pack_with_name), result);
    }
}

TEST(records, encoding_fails_in_every_buffer_that_is_too_small) {
    printf_ex_level_set("", 0);
    for (const std::string_view json : {everything_json, std::string_view("{}")}) {
        const auto record = record_from(everything(), json);
        const int size = pack_serial_get_size(everything(), record.get(), 7);
        for (int room = 0; room <= size; ++room) {
            byte_vector buffer(static_cast<size_t>(room));
            const int expected = room <= 4 ? -1 : room < 24 ? -3 : room < size ? -4 : size;
            ASSERT_EQ(pack_serial_encode(everything(), record.get(), buffer, 7), expected) << room;
        }
        byte_vector form = serial_of(everything(), record.get(), 0);
        EXPECT_EQ(json_of(everything(), pack_serial_decode(&everything(), form)), json_of(everything(), record.get()));
    }
}

TEST(records, copy_between_offsets_and_addresses) {
    const pack_def& def = everything();
    const auto record = record_from(def, everything_json);
    const size_t size = static_cast<size_t>(pack_calc_size(def, record.get()));
    byte_vector relative(size), absolute(size + 8);
    EXPECT_EQ(pack_copy(def, relative, 0, 0, record.get(), pack_address(record.get())), int(size - def.data_size));
    EXPECT_EQ(pack_copy(def, absolute, pack_address(absolute.data()), def.data_size + 8, relative.data(), 0),
              int(size - def.data_size));
    EXPECT_EQ(json_of(def, absolute.data()), everything_json);
    EXPECT_EQ(pack_copy(def, absolute, 0, 1, relative.data(), 0), -1);
    EXPECT_EQ(pack_decode(def, relative, 0, false, 0), 0);
    EXPECT_EQ(json_of(def, relative.data()), everything_json);

    const definition absent = struct_of("<x type='uint8'/><o counts='0-1'/>");
    EXPECT_EQ(pack_calc_size(absent, record_from(absent, "{}").get()), 12);
}

TEST(jpbuf, places_values_at_multiples_of_4) {
    byte_vector buffer(16, 0xee);
    jpbuf pbuf(buffer);
    EXPECT_EQ(jpbuf_calloc(pbuf, 1), &buffer[0]);
    EXPECT_EQ(jpbuf_alloc(pbuf, 0), &buffer[1]);
    EXPECT_STREQ(jpbuf_save_str(pbuf, "abcd"), "abcd");
    EXPECT_FALSE(jpbuf_alloc(pbuf, 5));
    EXPECT_FALSE(jpbuf_alloc(pbuf, SIZE_MAX));
    EXPECT_FALSE(jpbuf_save_str(pbuf, "abcd"));
    EXPECT_EQ(jpbuf_save_data(pbuf, hex("0102")), &buffer[12]);
    EXPECT_EQ(buffer, hex("00000000 61626364 00000000 0102eeee"));
}

TEST(jpbuf, saves_strings_or_leaves_no_trace_of_them) {
    const definition pair = struct_of("<s type='lenstr' counts='2'/>");
    const std::string texts[] = {"abcd", "efg"};
    byte_vector first(36), second(36), tight(35, 0xee);
    jpbuf to_first(first), to_second(second), to_tight(tight);
    const void* saved = jpbuf_save_lenstr2(to_first, texts);
    EXPECT_EQ(jpbuf_save_lenstr(to_second, 2, saved, jpbuf_alloc(to_second, 24)), second.data());
    EXPECT_EQ(json_of(pair, second.data()), R"({s:["abcd","efg"]})");
    EXPECT_EQ(to_second.index, to_second.end);

    EXPECT_FALSE(jpbuf_save_lenstr2(to_tight, texts));
    EXPECT_EQ(to_vector(byte_span(tight).first(12)), byte_vector(12));
    EXPECT_FALSE(jpbuf_save_bytes(to_tight, 2, saved, second.data()));
    EXPECT_FALSE(jpbuf_save_bytes(to_tight, 2, saved, &tight[12]));
    EXPECT_EQ(jpbuf_save_bytes(to_tight, 2, saved), tight.data());
    EXPECT_EQ(to_tight.index, &tight[31]);
}

TEST(jpbuf, saves_records_and_forms_in_any_room_that_holds_them) {
    const definition two = struct_of("<e type='entry' counts='2'><x type='uint8'/><s type='lenstr'/></e>");
    const pack_def& entry = *two->members[0].def;
    const std::string json = R"({e:[{x:1,s:"a"},{x:2,s:"bcdef"}]})";
    const auto source = record_from(two, json);
    for (size_t room = 0; room <= 62; ++room) {
        byte_vector buffer(room);
        jpbuf pbuf(buffer);
        const void* records = jpbuf_save_pack(pbuf, entry, 2, source.get());
        ASSERT_EQ(records != nullptr, room >= 38) << room;
        if (!records) continue;
        const auto form = jpbuf_save_serial(pbuf, entry, records, 0);
        EXPECT_EQ(json_of(two, records), json);
        EXPECT_EQ(to_vector(form), room == 62 ? serial_of(entry, records, 0) : byte_vector());
        EXPECT_EQ(pbuf.index - pbuf.start, room == 62 ? 62 : 38);
    }
}

}  // namespace
}  // namespace jme::test

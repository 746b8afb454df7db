/*
 * Checks how records become text and come back: single values, XML, JSON, query parameters, and
 * the C and Java declarations exported from a definition. Exports run through written() and
 * imports through imported(), which turns the resulting record into JSON, so that a case compares
 * plain strings and an error shows up as its code, such as "-2". Other programs judge many of the
 * results, so the tests need xmllint, node, python3, three C and C++ compilers and javac on the
 * path.
 */
#include <gmock/gmock.h>

#include "jcore/log/printf_ex.h"
#include "jcore/pack/pack_source.h"
#include "jcore/pack/pack_values.h"
#include "pack_kit.h"
#include "page_kit/page_host.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using namespace std::string_view_literals;
using testing::HasSubstr;
using testing::Not;

/// What an export writes, or its error code.
template <class Export>
std::string written(Export write, size_t room = 16384) {
    // The filler makes a missing terminator visible, since a zeroed buffer would supply one by
    // itself.
    std::vector<char> buffer(room, '?');
    const int length = write(std::span(buffer));
    if (length < 0) return std::to_string(length);
    // An export returns its length without the terminator, so the buffer must have room for one
    // character more. With a length equal to the room, at() throws.
    EXPECT_EQ(buffer.at(static_cast<size_t>(length)), 0);
    return {buffer.data(), static_cast<size_t>(length)};
}

/// The record that an import makes in a dirty buffer, as JSON, or its error code.
template <class Import>
std::string imported(const pack_def& def, Import read, size_t room = 1024) {
    // A field that the import forgets to set would keep 0xee bytes and show up in the JSON.
    byte_vector buffer(room, 0xee);
    const int size = read(std::span(buffer));
    // Checks the claimed size against the room, as the import reports how many bytes the record
    // takes.
    EXPECT_LE(size, std::ssize(buffer));
    return size < 0 ? std::to_string(size) : json_of(def, buffer.data());
}

// An empty name leaves the root element with the type's own name, and each level adds a tab of
// indentation.
std::string xml_of(const pack_def& def, const void* record, int32_t level = 0, std::string_view name = {}) {
    return written([&](auto out) { return pack_export_as_xml(def, name, level, record, out); });
}
std::string from_xml(const pack_def& def, std::string_view text, size_t room = 1024) {
    return imported(
        def, [&](auto out) { return pack_import_from_xml(def, {}, read_xml(text), out); }, room);
}
// The text has to decode, because the result is dereferenced before the import sees it.
std::string from_json(const pack_def& def, std::string_view text, size_t room = 1024) {
    return imported(
        def, [&](auto out) { return pack_import_from_json(def, *json_decode(text), out); }, room);
}
std::string from_query(const pack_def& def, std::string_view text, size_t room = 1024) {
    return imported(
        def, [&](auto out) { return pack_import_from_http(def, read_query(text), out); }, room);
}

// Expected texts are written with bare line feeds, while the exports end their lines with "\r\n".
std::string with_crlf(std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? "\r\n" : std::string(1, c);
    return out;
}

TEST(values, integers_are_written_to_their_extremes) {
    // These functions get a pointer and no size, so the caller has to provide integer_text_size
    // characters.
    const auto text = [](auto write, auto value) {
        return written([&](auto out) { return write(out.data(), value); }, integer_text_size);
    };
    EXPECT_EQ(text(uint32_to_str, 0U), "0");
    EXPECT_EQ(text(int32_to_str, INT32_MIN), "-2147483648");
    EXPECT_EQ(text(uint64_to_str, UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(text(int64_to_str, INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(text(uint32_to_hex, 0U), "0x0");
    // Signed hexadecimal is a sign and a magnitude, not two's complement: -1 becomes "-0x1". The
    // magnitude of the minimum, 0x80000000, does not fit into the signed type.
    EXPECT_EQ(text(int32_to_hex, INT32_MIN), "-0x80000000");
    EXPECT_EQ(text(uint64_to_hex, UINT64_MAX), "0xffffffffffffffff");
    EXPECT_EQ(text(int64_to_hex, -1), "-0x1");
    EXPECT_EQ(uint32_to_str(nullptr, 1), -1);
}

TEST(values, dates_are_read_and_compared) {
    const pack_date date{2013, 5, 7, 8, 9, 10};
    // Fields are read as numbers of some freedom: 0x7dd is 2013, "+5" is 5, and 263 wraps to 263 -
    // 256 = 7. A trailing blank or a fraction of a second is ignored.
    for (const char* text : {"2013-05-07 08:09:10", "2013-5-7T8:9:10 ", "2013-5-7 8:9:10.5", "0x7dd-+5-263 8:9:10"}) {
        EXPECT_EQ(pack_date_compare(str_to_date(text).value(), date), 0) << text;
    }
    // A missing time, a missing second field, trailing text and a month in letters are each
    // refused.
    for (const char* text : {"", "2013-05-07", "2013-05-07 08:09", "2013-05-07 08:09:10 x", "2013-May-07 08:09:10"}) {
        EXPECT_FALSE(str_to_date(text)) << text;
    }
    // An empty second field after the colon counts as 0, and the comparison returns the
    // difference, 0 - 10 = -10.
    EXPECT_EQ(pack_date_compare(str_to_date("2013-05-07 08:09:").value(), date), -10);
    // The year decides before month and day, although 5 is less than 12, and here the result is 1
    // rather than the 11 years between.
    EXPECT_EQ(pack_date_compare(date, {2002, 12, 31}), 1);

    const auto system_date = [] { return str_to_date(trim(run("date +%FT%T"), "\n")).value(); };
    // The clock may tick between the two readings, so the comparison is repeated until both fall
    // into the same second.
    EXPECT_TRUE(wait_until([&] { return pack_date_compare(system_date(), pack_date_now()) == 0; }));
}

TEST(values, each_form_has_its_escapes) {
    // The sv suffix keeps the NUL bytes inside the text. The last two are followed by the digits 5
    // and 8, where the JSON form switches from \0 to \x00. The byte 0xc8 is no valid UTF-8 here:
    // JSON escapes it, XML passes it on.
    const auto text = "\0\t\n\f\r \"&'<>\\\xc8\0005\0008"sv;
    EXPECT_EQ(written([&](auto out) { return xml_text_escape(out, text); }),
              "&#0;&#9;&#10;\f&#13;&#32;&quot;&amp;&apos;&lt;&gt;\\\xc8&#0;5&#0;8");
    // What the events say too: strict scripts take no octal escape, and older ones end a line at U+2028 and U+2029.
    EXPECT_EQ(written([&](auto out) { return json_text_escape(out, text); }),
              "\\0\\t\\n\\f\\r \\\"&\\'<>\\\\\\xc8\\x005\\x008");
    // Valid UTF-8 such as U+00E9 passes through unchanged; only the two line separators are
    // escaped.
    EXPECT_EQ(written([](auto out) { return json_text_escape(out, "\u2028\u2029\u00e9"); }), "\\u2028\\u2029\u00e9");
    // "&lt;" and its terminator need five characters, so four are too few. Below, a line feed
    // becomes two characters and fits exactly into three.
    EXPECT_EQ(written([](auto out) { return xml_text_escape(out, "<"); }, 4), "-1");
    EXPECT_EQ(written([](auto out) { return json_text_escape(out, "\n"); }, 3), "\\n");
}

TEST(text_forms, exports_are_indented_compact_or_templates) {
    // Covers a nested struct, an absent optional member, an array with a minimum of two and a
    // member that takes no bytes.
    const definition def = struct_of(
        "<s type='lenstr'/><in><d type='date'/></in><o type='ip' counts='0-1'/><v counts='2-3'/><none counts='0'/>");
    // The single value -2 is read as an array of one element, although the definition asks for at
    // least two.
    const auto record = record_from(def, "{s:'a<b',v:-2}");
    EXPECT_EQ(
        xml_of(def, record.get(), 1),
        with_crlf("\t<t>\n\t\t<s>a&lt;b</s>\n\t\t<in>\n\t\t\t<d>0-0-0 0:0:0</d>\n\t\t</in>\n\t\t<v>-2</v>\n\t</t>"));
    // Without a record the export writes a template: the array is shown with its minimum of two
    // elements, and the optional member is left out. The JSON template further down differs,
    // showing the optional member and a single element.
    EXPECT_EQ(xml_of(def, nullptr, pack_xml_compact, "r"),
              "<r><s> </s><in>\r\n<d>0000-00-00 00:00:00</d></in><v>0</v><v>0</v></r>");
    EXPECT_EQ(xml_of(def, nullptr, INT32_MAX), "-1");
    EXPECT_EQ(json_of(def, nullptr), R"({s:"",in:{d:"2000-01-01 00:00:00"},o:"0.0.0.0",v:[0]})");
}

TEST(text_forms, every_type_comes_back_and_other_programs_read_it) {
    const auto record = record_from(everything(), everything_json);
    const std::string xml = xml_of(everything(), record.get());
    EXPECT_EQ(json_of(everything(), record.get()), everything_json);
    // A record that went through XML must give the same JSON as the one it came from, which covers
    // both directions for each kind of member.
    EXPECT_EQ(from_xml(everything(), xml), everything_json);

    const temp_dir dir;
    // An XML parser turns a raw "\r\n" into "\n". The carriage return of the name survives only
    // because the export writes it as "&#13;".
    write_file(dir / "a.xml", xml);
    EXPECT_EQ(trim_right(run("xmllint --xpath 'concat(//name, //pts[2]/y, //home/city)' " + dir / "a.xml"), "\n"),
              "a<b \"c\" & 'd'\r\n4Oslo");
    // The quoted "0x100000000" is passed to BigInt, which gives 4294967296. The comparison shows
    // that the f64 text is read back as exactly -1e20.
    write_file(dir / "a.js", "const r = " + json_of(everything(), record.get()) +
                                 "; process.stdout.write([r.name, r.pts[1].y, BigInt(r.u64), r.f64 == -1e20].join())");
    EXPECT_EQ(run("node " + dir / "a.js"), "a<b \"c\" & 'd'\r\n,4,4294967296,true");
}

TEST(text_forms, json_export_is_read_alike_by_the_pages_engine_and_strict_node) {
    // The last member is not set by the import below, yet must appear as a key, which makes the
    // count of keys 3.
    const definition def = struct_of("<text type='lenstr'/><raw type='bytes'/><n type='uint8'/>");
    const auto record =
        record_from(def, R"({text: "\u2028\u2029\x008\x009\x007\x01'\"\\\x7f", raw: "\xc8\u2028\xff"})");
    // The script prints UTF-16 units in hexadecimal, so a NUL before the digit 8 has to come out
    // as "0,38". Lone bytes such as 0xc8 arrive as the unit c8, beside a real U+2028.
    const std::string json = json_of(def, record.get());
    ASSERT_FALSE(json.empty());

    // In a strict function, where an octal escape is an error; and on one line, which U+2028 would end.
    const std::string program =
        "function units(text) { var out = []; for (var i = 0; i < text.length; ++i) out.push(text.charCodeAt(i)"
        ".toString(16)); return out.join(','); }\n"
        "(function () { 'use strict'; var r = " +
        json + "; console.log(units(r.text) + ' ' + units(r.raw) + ' ' + Object.keys(r).length); })();\n";
    EXPECT_EQ(evaluate_script(program), "2028,2029,0,38,0,39,0,37,1,27,22,5c,7f c8,2028,ff 3\n") << json;
}

TEST(text_forms, imports_are_lenient) {
    // The members are listed in another order than the inputs below give them, and mix arrays,
    // optional members and a struct.
    const definition def = struct_of(
        "<x type='uint8' counts='-2'/><o counts='0-1'/><f counts='2'/><in counts='0-1'><a type='ip'/></in><s "
        "type='lenstr'/>");
    // Elements are found by name, in any order, but an array takes one unbroken run: the later 4
    // is not added to x. 300 wraps to 300 - 256 = 44, "no" reads as 0, the second o is ignored and
    // the missing second f is 0.
    EXPECT_EQ(from_xml(def, "<u/><t><s>z</s><x>300</x><x>no</x><x>3</x><o>1</o><o>2</o><x>4</x><f>5</f><in/></t>"),
              R"({x:[44,0,3],o:1,f:[5,0],in:{a:"0.0.0.0"},s:"z"})");
    // A value of the wrong shape gives the member's default instead of an error: {} for a string,
    // 7 for a struct, [2] for a number. The surplus third f is dropped, o takes the first of its
    // two values, and an unknown name is skipped.
    EXPECT_EQ(from_json(def, "{s:{},in:7,f:[1,2,3],o:[8,9],x:[1,[2],3],more:1}"),
              R"({x:[1,0,3],o:8,f:[1,2],in:{a:"0.0.0.0"},s:""})");
    EXPECT_EQ(from_json(def, "{in:{a:'1.2.3'}}"), R"({f:[0,0],in:{a:"0.0.0.0"},s:""})");
}

TEST(text_forms, json_numbers_with_exponents_are_read_or_refused) {
    // Exponents are accepted for integers too, as long as the value is whole and within 64 bits; a
    // refused number fails the entire import with -2.
    const definition def = struct_of(
        "<i64 type='int64'/><u8 type='uint8'/><i32/><f32 type='float32'/><f64 type='float64'/><s type='lenstr'/>");
    // As other programs write them.
    const std::string python(trim_right(run("python3 -c 'import json; print(json.dumps({\"f64\": -1e20, \"f32\": "
                                            "2.5e-4, \"i32\": 1e3, \"i64\": 1e18}))'"),
                                        "\n"));
    EXPECT_EQ(from_json(def, python),
              R"({i64:"0xde0b6b3a7640000",u8:0,i32:1000,f32:0.000250,f64:-100000000000000000000.000000,s:""})")
        << python;
    // Node changes to the exponent form at 1e21, hence that value; 2e2 arrives as plain 200.
    const std::string node = run("node -e 'process.stdout.write(JSON.stringify({f64: -1e21, u8: 2e2}))'");
    EXPECT_EQ(from_json(def, node), R"({i64:"0x0",u8:200,i32:0,f32:0.000000,f64:-1000000000000000000000.000000,s:""})")
        << node;

    const std::pair<const char*, const char*> cases[] = {
        {"{i32:-2E+1,u8:3e2,s:1e5}", R"({i64:"0x0",u8:44,i32:-20,f32:0.000000,f64:0.000000,s:"1e5"})"},
        {"{i64:-9.223372036854775808e18}", R"({i64:"-0x8000000000000000",u8:0,i32:0,f32:0.000000,f64:0.000000,s:""})"},
        {"{i64:-1e+20}", "-2"},
        {"{i64:1.8446744073709552e19}", "-2"},
        {"{i32:1.5e0}", "-2"},
        {"{f64:1e400}", "-2"},
        {"{f32:-3.5e38}", "-2"},
        {"{f32:1.5,i32:1.5}", R"({i64:"0x0",u8:0,i32:1,f32:1.500000,f64:0.000000,s:""})"}};
    // The cases hold the limits: -9.223372036854775808e18 is exactly the smallest int64, while
    // -1e20 is beyond it. 1.5e0 is refused for an integer, though 1.5 without an exponent is cut
    // to 1. 3e2 still wraps to 44 in a byte, and a string member keeps "1e5" as written.
    for (const auto& [json, record] : cases) EXPECT_EQ(from_json(def, json), record) << json;
}

TEST(text_forms, json_export_quotes_names_that_are_no_identifiers) {
    // Hyphens, a leading digit, quotes, backslashes and dots make a name unfit as a bare key;
    // "_ok1" is there to stay unquoted.
    const definition def = struct_of("<a-b/><_ok1/><1x/><q\"\\/><in><c.d/></in>");
    const std::string json = json_of(def, nullptr);
    EXPECT_EQ(json, R"({"a-b":0,_ok1:0,"1x":0,"q\"\\":0,in:{"c.d":0}})");
    EXPECT_EQ(from_json(def, R"({"a-b":1,"q\"\\":2,in:{"c.d":3}})"),
              R"({"a-b":1,_ok1:0,"1x":0,"q\"\\":2,in:{"c.d":3}})");
    const temp_dir dir;
    write_file(dir / "a.js", "const r = " + json +
                                 "; JSON.parse(JSON.stringify(r)); process.stdout.write(Object.keys(r).join() + "
                                 "Object.keys(r.in).join())");
    // The two lists of keys are printed without a separator, so "in" and "c.d" run together as
    // "inc.d".
    EXPECT_EQ(run("node " + dir / "a.js"), "a-b,_ok1,1x,q\"\\,inc.d");
}

TEST(text_forms, imports_check_their_arguments) {
    const definition def = struct_of("<a/>");
    // The record is one int32, so XML and query imports succeed with exactly 4 bytes. The JSON
    // import refuses the same room, as the loop below expects.
    EXPECT_EQ(from_xml(def, "<t><a>1</a></t>", 4), "{a:1}");
    EXPECT_EQ(from_query(def, "a=1", 4), "{a:1}");
    // These also cover a root of another type's name, an array in place of an object, and a query
    // with no parameters.
    for (const std::string& result :
         {from_xml(def, "<u/>"), from_json(def, "{a:1}", 4), from_json(def, "[]"), from_query(def, "")}) {
        EXPECT_EQ(result, "-1");
    }
    // Shifting the buffer by one byte makes its address odd. Over a thousand bytes remain, so the
    // refusal is about alignment and not about room.
    EXPECT_EQ(imported(def, [&](auto out) { return pack_import_from_xml(def, {}, read_xml("<t/>"), out.subspan(1)); }),
              "-1");
    // A parameter whose third field is set does not count as the member's value, so a stays 0.
    EXPECT_EQ(imported(def, [&](auto out) { return pack_import_from_http(def, {{{"a", "1", 1}}}, out); }), "{a:0}");
    // A member's path may be up to 1011 characters long. The member is optional, so at that length
    // its absence is fine, and one character more fails before any value matters.
    EXPECT_EQ(from_query(struct_of("<" + std::string(1011, 'n') + " counts='0-1'/>"), "a=1"), "{}");
    EXPECT_EQ(from_query(struct_of("<" + std::string(1012, 'n') + " counts='0-1'/>"), "a=1"), "-2");
}

TEST(text_forms, parameter_names_spell_paths_and_counts) {
    // The first element goes by the bare name and the others by name_1, name_2 and so on; a field
    // of a struct adds its own name after another underscore.
    const definition def = struct_of("<tags type='lenstr' counts='-9'/><pts counts='-9'><x/><s type='lenstr'/></pts>");
    // The "__x_countz_" parameter decides the length: without it one element is read, even if
    // tags_1 is there, and a negative or unreadable count gives none. A struct is read only if its
    // own name is present, so pts_x=1 without pts leaves x at 0. Counts of 2^28 and 2^60 elements
    // cannot fit into 1024 bytes and are refused.
    const std::pair<const char*, const char*> cases[] = {
        {"tags_2=c&tags=a&tags_1=b&tags__x_countz_=3", R"({tags:["a","b","c"]})"},
        {"tags=a&tags_1=b", R"({tags:["a"]})"},
        {"tags__x_countz_=2&tags_1=b", R"({tags:["","b"]})"},
        {"pts__x_countz_=2&pts&pts_x=1&pts_1_s=b&pts_1&pts_1_x=2", R"({pts:[{x:1,s:""},{x:2,s:"b"}]})"},
        {"pts__x_countz_=1&pts_x=1", R"({pts:[{x:0,s:""}]})"},
        {"tags=a&tags__x_countz_=-1", "{}"},
        {"tags=a&tags__x_countz_=many", "{}"},
        {"pts__x_countz_=0x10000000", "-2"},
        {"pts__x_countz_=0x1000000000000000", "-2"}};
    // Far apart, the parameters are found through an index of their names, with the same result.
    std::string noise;
    // Forty unrelated parameters go before each real one and after the last, so a search in order
    // would have to pass them all.
    for (int i = 0; i < 40; ++i) noise += format("z%d=1&", i);
    for (const auto& [query, json] : cases) {
        EXPECT_EQ(from_query(def, query), json) << query;
        std::string spread;
        for (const std::string_view param : split(query, "&")) spread += noise + std::string(param) + "&";
        EXPECT_EQ(from_query(def, spread + noise), json) << spread;
    }
}

/// Every buffer up to some size gives an error code, and every larger one the whole result. Returns that size.
template <class Attempt>
size_t smallest_room(Attempt attempt) {
    // Failure is recognised by a leading '-', so an attempt must not return a successful text that
    // starts with one. A record as JSON starts with '{'.
    const std::string whole = attempt(16384);
    EXPECT_NE(whole[0], '-');
    size_t room = 0;
    while (room < 16384 && attempt(room)[0] == '-') ++room;
    // Eight sizes from the first success on must give the identical result, which catches text
    // that was cut short but reported as complete.
    for (size_t more = 0; more < 8; ++more) EXPECT_EQ(attempt(room + more), whole) << room;
    return room;
}

TEST(text_forms, nothing_is_written_past_a_buffer_of_any_size) {
    const pack_def& def = everything();
    const auto record = record_from(def, everything_json);
    // Room for the terminator is checked by written() on each success, so the smallest room found
    // includes it.
    const auto sweep = [](auto write) { return smallest_room([&](size_t room) { return written(write, room); }); };
    printf_ex_level_set("", 0);
    // The null record sweeps the templates as well, which take other paths than real values.
    for (const uint8_t* data : {record.get(), static_cast<uint8_t*>(nullptr)}) {
        sweep([&](auto out) { return pack_export_as_xml(def, {}, 2, data, out); });
        sweep([&](auto out) { return pack_export_as_json(def, data, out); });
    }
    // The long name and the number test single pieces that are large: -1.7e308 with six decimals
    // is a sign, 309 digits and 7 more characters, 317 in all.
    const definition wide = struct_of("<" + std::string(200, 'n') + " counts='-2'/><a/><in><f type='float64'/></in>");
    const auto huge = record_from(wide, "{in:{f:-1.7e308}}");
    sweep([&](auto out) { return pack_export_as_xml(wide, {}, 0, huge.get(), out); });
    sweep([&](auto out) { return pack_export_as_json(wide, huge.get(), out); });
    for (const char* language : {"c", "java"}) {
        sweep([&](auto out) { return pack_def_export(wide, out, language); });
        sweep([&](auto out) { return pack_def_list_export(*wide.list, out, language); });
    }

    const std::string xml = xml_of(def, record.get());
    // Both inputs describe the same record, so both imports must need the same number of bytes.
    const size_t room = smallest_room([&](size_t size) { return from_json(def, everything_json, size); });
    EXPECT_EQ(smallest_room([&](size_t size) { return from_xml(def, xml, size); }), room);
    // The bare "home" marks that optional struct as present; without it home_city would not be
    // read.
    smallest_room(
        [&](size_t size) { return from_query(def, "name=a&home&home_city=b&tags__x_countz_=2&tags_1=c", size); });
}

TEST(source_export, lines_up_in_columns) {
    // The type name holds a hyphen, which the sources turn into an underscore, and the last member
    // takes no bytes.
    const definition def(
        "<d type='a-b'><n type='lenstr' counts='0-4' info='names'/><m counts='2'><x/></m><z counts='0'/></d>");
    // The type's magic number is computed by the library, so the expected text holds a placeholder
    // that is replaced by the actual value. The loop ends because the replacement does not contain
    // the word it searches for.
    const auto expected = [&](std::string text) {
        for (size_t at; (at = text.find("MAGIC")) != text.npos;) text.replace(at, 5, format("0x%08x", def->type_magic));
        return with_crlf(text);
    };
    // The language name is matched in either case. The offsets follow from the packed layout: 4
    // bytes of count and 8 of pointer put m at 12, and its two int32 elements end the struct at
    // 20.
    EXPECT_EQ(written([&](auto out) { return pack_def_export(def, out, "C"); }),
              expected(R"(#if !defined(__a_b_type_magic)
#define __a_b_type_magic MAGIC
#pragma pack(push, 1)
typedef struct a_b
{
    uint32_t            n_counts;               /* n counts */
    struct pack_lenstr  pack_def_pointer(n);    /* [0-4]names */
    struct
    {
        int32_t x;  /*  */
    }m[2];                   /*  */
    /* int32_t             z[0];                   takes no bytes */
}_a_b;
static_assert(sizeof(_a_b) == 20, "layout of a_b");
static_assert(offsetof(_a_b, n_counts) == 0, "layout of a_b");
static_assert(offsetof(_a_b, m) == 12, "layout of a_b");
#pragma pack(pop)
#elif (__a_b_type_magic != MAGIC)
#error a_b type defined but not match
#endif /* !defined(__a_b_type_magic) */

)"));
    // Java has no zero-length member to leave out, so z appears as an ordinary field, and the
    // struct of m becomes a nested class.
    EXPECT_EQ(written([&](auto out) { return pack_def_list_export(*def.list, out, "JAVA"); }),
              expected(R"(class a_b extends pack_data
{
    static String   __type_name  = "a-b";
    static int      __type_magic = MAGIC;
    String          n[];    /* [0-4] names */
    class __m_type extends pack_data
    {
        int x;  /*  */
    };
    __m_type        m[];    /* [2]  */
    int             z;      /*  */
};

)"));
    EXPECT_EQ(written([&](auto out) { return pack_def_export(def, out, "xml"); }), "-1");
    // The struct inside m has no type name of its own and cannot be exported alone.
    EXPECT_EQ(written([&](auto out) { return pack_def_export(*def->members[1].def, out, "c"); }), "-1");
    EXPECT_EQ(written([&](auto out) { return pack_def_export(everything(), out, "c"); }, 100), "-2");
    EXPECT_EQ(written([&](auto out) { return pack_def_export(def, out, "c"); }, 100), "-3");
}

// C++ has no _Static_assert keyword, so the second command maps it to static_assert. The third
// compiler targets 32-bit Windows, where pointers are 4 bytes wide.
constexpr std::string_view c_compilers[] = {"gcc -std=c11", "g++ -x c++ -std=c++17 -D_Static_assert=static_assert",
                                            "i686-w64-mingw32-gcc"};

/// Compiles C text as C and as C++, in both address widths, with every warning an error.
void compile_c(const std::string& source) {
    const temp_dir dir;
    write_file(dir / "a.c", "#include <stddef.h>\n#include \"pack_types.h\"\n" + source);
    for (const std::string_view compiler : c_compilers) {
        run(std::string(compiler) + " -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I" +
            shell_quoted(source_path("src/frameworks/lib/jlib/jcore/pack")) + " " + dir / "a.c");
    }
}

/// What the compilers say of C text after `prelude`, such as a reader's macro, with warnings left as warnings.
std::vector<std::string> complaints_about_c(const std::string& prelude, const std::string& source) {
    const temp_dir dir;
    // The prelude comes after the header, so that its macros act on the generated text and leave
    // the header's own declarations alone.
    write_file(dir / "a.c", "#include \"pack_types.h\"\n" + prelude + "\n" + source);
    std::vector<std::string> said;
    for (const std::string_view compiler : c_compilers) {
        // The echo makes the command itself succeed and puts the compiler's exit code into the
        // output, because a failure is what the caller wants to look at.
        said.push_back(run(std::string(compiler) + " -fsyntax-only -I" +
                           shell_quoted(source_path("src/frameworks/lib/jlib/jcore/pack")) + " " + dir / "a.c" +
                           " 2>&1; echo exit $?"));
    }
    return said;
}

void compile_java(const std::string& source) {
    const temp_dir dir;
    // Generated classes extend pack_data and may use Date, so the file supplies a stub of the one
    // and an import for the other.
    write_file(dir / "a.java", "import java.util.Date;\nclass pack_data {}\n" + source);
    // The blank inside "classes " separates the output directory from the source file. Stopping at
    // the first compiler tier shortens the start of javac.
    run("javac -J-XX:TieredStopAtLevel=1 -Xlint:all -Werror -d " + dir / "classes " + dir / "a.java");
}

TEST(source_export, c_has_the_same_layout_in_32_and_64_bits) {
    const pack_def& def = everything();
    // The checks are added to the generated text, so each compiler compares its own layout with
    // the offsets that the library uses for records.
    std::string source = written([&](auto out) { return pack_def_export(def, out, "c"); });
    source += format("_Static_assert(sizeof(_everything) == %u, \"\");\n", def.data_size);
    for (const pack_def_member& member : def.members) {
        // A member without bytes is only a comment in the C text, so offsetof would have no name
        // to refer to.
        if (member.is_inline() && member.slot_size == 0) continue;
        // A variable array begins with its count, so the member's offset is that of the "_counts"
        // field.
        const char* suffix = member.layout == pack_layout::variable_array ? "_counts" : "";
        source += format("_Static_assert(offsetof(_everything, %s%s) == %u, \"\");\n", member.name.c_str(), suffix,
                         member.offset);
    }
    compile_c(source);
}

TEST(source_export, java_compiles) {
    // The list export needs the whole list, which everything() does not give access to.
    const definition def(everything_source);
    compile_java(written([&](auto out) { return pack_def_list_export(*def.list, out, "java"); }));
}

TEST(source_export, hostile_names_and_texts_give_sources_that_compile_as_they_are) {
    // Names are keywords, macros of compilers and headers, names the generator itself makes up,
    // and pairs that become equal once replaced, such as "a-b" and "a_b". One description closes
    // its comment and tries to add a member.
    const definition def(R"(
        <d type='point'><x/><y/></d>
        <d type='int'><long/></d>
        <d type='_LP64'><__wur/></d><d type='NULL'><SIZE_MAX/></d><d type='Point'><_/></d>
        <d type='q"uote \ */ \u000a'><class info='ends */ int injected; /* here'/><default type='point'/>
          <struct type='int'/><a-b/><a_b/><a_b_counts/>
          <point type='point' counts='0-1'/><int counts='-2' type='int'/><x_high/><x type='lenstr' counts='0-1'/>
          <__m_type/><m><_ type='uint8'/><m/></m><__point_type_magic/><__type_name/><int32_t/><linux/><String/>
          <a_b_ counts='-3'/><nothing counts='0'/>
          <__THROW/><__BEGIN_DECLS/><__END_DECLS/><__wur/><__linux/><__unix/><__x86_64/><__i386/><_LP64/><_WIN32/>
          <INT8_MAX/><UINT32_MAX/><SIZE_MAX/><NULL/><EOF/><__WORDSIZE/><_GNU_SOURCE/><__STDC__/><errno_/>
          <a__b/><x_ counts='-2'/><_LP64_ counts='0-1'/><NULL_/><nul_l/><__cplusplus/><_Bool/><__/><_9/>
          <macros type='_LP64'/><more type='NULL' counts='-2'/><point2 type='Point'/>
        </d>)");
    const pack_def& hostile = def;
    // Lines, escapes that Java reads in comments, invalid and valid UTF-8.
    def.list->defs.back()->members[3].info = "a\r\nb \\u000a \\ \xc8\xc9 \xe2\x82\xac \xf0\x9f\x8e\xa5 */";

    // A list export writes all the types, so the structs used by the last one are declared before
    // it.
    std::string c = written([&](auto out) { return pack_def_list_export(*def.list, out, "c"); });
    // The layout is the definition's, which a member smuggled in by a text would change.
    const size_t close = c.rfind("}_") + 1;
    c += format("_Static_assert(sizeof(%s) == %u, \"\");\n", c.substr(close, c.find(';', close) - close).c_str(),
                hostile.data_size);
    compile_c(c);
    // A name that no rule could foresee as a reader's macro fails to compile, rather than shifting what follows it.
    for (const std::string& said : complaints_about_c("#define nul_l", c)) {
        EXPECT_THAT(said, HasSubstr("layout of"));
        EXPECT_THAT(said, Not(HasSubstr("exit 0")));
    }
    compile_java(written([&](auto out) { return pack_def_list_export(*def.list, out, "java"); }));

    const std::string java = written([&](auto out) { return pack_def_export(hostile, out, "java"); });
    EXPECT_NE(java.find(R"(__type_name  = "q\"uote \\ */ \\u000a";)"), java.npos) << java;
}

TEST(source_export, names_that_a_language_or_its_headers_claim_are_renamed) {
    // Typedef names of the C headers, words that Java reserves in places, and the classes that its text names.
    const std::vector<std::string> names = {
        "size_t",       "ptrdiff_t",      "max_align_t",  "intptr_t",      "uintptr_t",  "intmax_t", "uintmax_t",
        "int_least8_t", "uint_least64_t", "int_fast16_t", "uint_fast32_t", "nullptr_t",  "wchar_t",  "var",
        "record",       "yield",          "sealed",       "permits",       "non_sealed", "when",     "module",
        "open",         "String",         "Date",         "Object",        "pack_data"};
    std::string source, all;
    // Each name serves as a type, as that type's member and as a member of "all", so a clash in
    // any of these places stops a compiler.
    for (const std::string& name : names) {
        source += "<d type='" + name + "'><" + name + "/></d>";
        all += "<" + name + " type='" + name + "'/>";
    }
    const definition def(source + "<d type='all'>" + all + "</d>");
    compile_c(written([&](auto out) { return pack_def_list_export(*def.list, out, "c"); }));
    compile_java(written([&](auto out) { return pack_def_list_export(*def.list, out, "java"); }));
}

TEST(text_forms, json_export_reads_back_whole_where_a_member_name_means_more_to_a_script) {
    // In an object literal "__proto__: 1" sets the prototype instead of creating a key, so that
    // member would be lost to a script. The other two are inherited names that can be ordinary
    // keys.
    const definition def = struct_of("<__proto__/><constructor/><toString/><in><__proto__ type='lenstr'/></in>");
    const auto record = record_from(def, R"({__proto__: 1, constructor: 2, toString: 3, in: {__proto__: "x"}})");
    const std::string json = json_of(def, record.get());
    const std::string program = "var r = " + json +
                                "; console.log(Object.keys(r).length + ' ' + Object.keys(r.in).length + ' ' +"
                                " JSON.stringify(r));\n";
    // Counts of 4 and 1 show that no member has vanished. The export adds an underscore to the
    // name, at the top level and in the nested struct.
    EXPECT_EQ(evaluate_script(program), R"(4 1 {"__proto___":1,"constructor":2,"toString":3,"in":{"__proto___":"x"}})"
                                        "\n")
        << json;
    // The import has to know the changed name too, or the exported text would lose the member on
    // its way back.
    EXPECT_EQ(from_json(def, json), json);
    // As a strict parser keeps it, and beside a member of the name that the export would give it.
    EXPECT_EQ(from_json(def, R"({"__proto__": 5, in: {"__proto__": "y"}})"),
              R"({__proto___:5,constructor:0,toString:0,in:{__proto___:"y"}})");
    // Here "__proto___" is already taken, so the first member gets one underscore more. Otherwise
    // two members would share a key.
    const definition both = struct_of("<__proto__/><__proto___/>");
    EXPECT_EQ(json_of(both, record_from(both, "{__proto__: 1, __proto___: 2}").get()), "{__proto____:1,__proto___:2}");
}

}  // namespace
}  // namespace jme::test

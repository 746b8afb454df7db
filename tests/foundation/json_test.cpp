/*
 * Checks a JSON reader and writer for a loose script dialect with comments, bare names, single
 * quotes and trailing commas. Most tests run tables of text through `json_decode` and compare the
 * encoded tree, the error code or what a getter returns. The tree owns its nodes, and the raw node
 * pointers used here are valid only while it lives.
 */
#include "jcore/json/json.h"

#include <gtest/gtest.h>

namespace jme {
namespace {

using namespace std::string_view_literals;

TEST(json, reads_the_script_dialect_and_writes_it_compactly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({a:1,'b c':'x',"d":[true,null,-2.5e3,[],{}]})", R"({a:1,"b c":"x",d:[true,null,-2.5e3,[],{}]})"},
        {"/* a */{// b\n a/**/:/*/ 1 } // end", "{a:1}"},
        {"{a:1,b:[1,{},],a:{c:2,c:3,},}", "{a:{c:3},b:[1,{}]}"},
        {"[/* a/b // */1]", "[1]"},
        {"{a:}", "{}"},
        {R"({'':1,seg.url:2,'\x41':3,'9':4})", R"({"":1,"seg.url":2,A:3,"9":4})"},
        {R"("\u0041\u00e9\u0100\u4e2d\101\400\q\x4\/")",
         "\"A\xc3\xa9\xc4\x80\xe4\xb8\xad"
         R"(A 0\\q\\x4/")"},
        {R"(['it\'s "\0\0001\b\t\n\f\r'])", R"(["it\'s \"\0\x001\b\t\n\f\r"])"},
        {R"("\ud83d\ude00\ud83d\u0041")", "\"\xf0\x9f\x98\x80\\xed\\xa0\\xbdA\""},
        {"word//", R"("word")"},
    };
    for (const auto& [text, written] : cases) {
        const json_ptr tree = json_decode(text);
        ASSERT_TRUE(tree) << text;
        EXPECT_EQ(json_encode(*tree), written);
    }
}

TEST(json, what_it_writes_any_script_engine_evaluates_and_it_reads_back) {
    using enum json_type;
    struct written_case {
        json_type type;
        std::string_view name;
        std::string_view value;
        std::string_view written;
    };
    // A zero byte is written as `\0`, but as `\x00` before a digit, where it would read as another
    // escape. U+2028 and U+2029 are escaped because older script engines take them for line ends.
    // Bytes that form no whole UTF-8 character are escaped one by one, while a valid one passes.
    // Reserved words are quoted as names, and a literal is quoted unless it is plainly a number or
    // a word such as null; `010` could be read as octal.
    const written_case cases[] = {
        {string, "a", "\u2028\u2029", R"("\u2028\u2029")"},
        {string, "a",
         "\0"
         "8\0"
         "9\0"
         "a\0"sv,
         R"("\x008\x009\0a\0")"},
        {string, "a", "\x1b[2J\x7f\x01", R"("\x1b[2J\x7f\x01")"},
        {string, "a", "caf\xe9 \xc3\xa9 \xf0\x9f\x98", "\"caf\\xe9 \xc3\xa9 \\xf0\\x9f\\x98\""},
        {string, "class", "x", R"("class":"x")"},
        {string, "in", "x", R"("in":"x")"},
        {string, "inside", "x", R"(inside:"x")"},
        {literal, "a", "word\b\f", R"("word\b\f")"},
        {literal, "a", "undefined", R"("undefined")"},
        {literal, "a", "010", R"("010")"},
        {literal, "a", "", R"("")"},
        {literal, "a", "-2.5e3", "-2.5e3"},
        {literal, "a", "0x1A", "0x1A"},
        {literal, "a", "1.", "1."},
        {literal, "a", "null", "null"},
        {integer, "a", "-7", "-7"},
    };
    for (const auto& [type, name, value, written] : cases) {
        const json_ptr tree = json_create_object();
        json_node* member = json_create_string(tree.get(), name, value);
        // Set afterwards, so that a literal or integer can carry text that the reader would not
        // have produced.
        member->type = type;
        const std::string text = json_encode(*tree);
        EXPECT_NE(text.find(written), text.npos) << text;

        const json_ptr read = json_decode(text);
        ASSERT_TRUE(read) << text;
        // A start value that shows whether the getter wrote anything. Its code is not checked,
        // since an empty value gives -1 although the text is right.
        std::string_view read_value = "absent";
        json_get_string(json_get_child(read.get(), name), read_value);
        EXPECT_EQ(read_value, value) << text;
    }
}

TEST(json, bad_text_gives_a_code_and_no_tree) {
    // One bracket over the limit fails with -7 at that bracket. Exactly at the limit the nesting
    // is accepted, and the text merely ends too early, which is -8.
    const std::string too_deep(json_max_depth + 1, '[');
    const std::string deepest(json_max_depth, '[');
    // 0 means there was nothing to read, -7 a character that does not belong, and -8 text that
    // ends inside something. A zero byte counts as the end of the text, hence -8 for the last
    // case.
    const std::pair<std::string_view, int> cases[] = {
        {"", 0},           {" // only", 0}, {"{a:1,,}", -7},  {"[,1]", -7},    {"[1,,]", -7},    {"{,}", -7},
        {"{a:1} ]]]", -7}, {"1 2", -7},     {"{a:,b:1}", -7}, {"{a:]", -7},    {"'a\nb'", -7},   {"a:b", -7},
        {"[1 2]", -7},     {"/x", -7},      {"{a b:1}", -7},  {too_deep, -7},  {deepest, -8},    {"{a", -8},
        {"{a:", -8},       {"'a\\", -8},    {"[1/", -8},      {"/* open", -8}, {"'a\0b'"sv, -8},
    };
    // Too deep is no bad character, and the log says which it was. First, before the limit of its line holds it back.
    testing::internal::CaptureStdout();
    json_decode(too_deep);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("nested deeper than " + std::to_string(json_max_depth)), std::string::npos) << said;
    EXPECT_EQ(said.find("failed meet err"), std::string::npos) << said;

    for (const auto& [text, code] : cases) {
        // Starts at a value that is not among the codes, so a 0 must really have been written.
        int error = 1;
        EXPECT_FALSE(json_decode(text, &error)) << text;
        EXPECT_EQ(error, code) << text;
    }
}

TEST(json, getters_convert_any_scalar) {
    const json_ptr tree = json_decode("{hex:'0x1A',cut:12.7,plus:+7,word:true,empty:'',list:[1],big:4294967297}");
    const auto member = [&](const char* name) { return json_get_child(tree.get(), name); };
    // Fractions are cut off, and 4294967297 gives the largest int rather than wrapping to 1. Text
    // that is no number gives -5; empty, list and missing members give -1. On failure the value
    // keeps its 99.
    const std::tuple<const char*, int, int32_t> cases[] = {
        {"hex", 0, 26},   {"cut", 0, 12},    {"big", 0, INT32_MAX}, {"plus", -5, 99},
        {"word", -5, 99}, {"empty", -1, 99}, {"list", -1, 99},      {"absent", -1, 99},
    };
    for (const auto& [name, code, expected] : cases) {
        int32_t value = 99;
        EXPECT_EQ(json_get_int(member(name), value), code) << name;
        EXPECT_EQ(value, expected) << name;
    }

    double number = 1;
    EXPECT_EQ(json_get_double(member("word"), number), -6);
    EXPECT_EQ(json_get_double(member("cut"), number), 0);
    EXPECT_EQ(number, 12.7);
    // Unlike the number getters, this one clears its output on failure.
    std::string_view text = "stale";
    EXPECT_EQ(json_get_string(member("empty"), text), -1);
    EXPECT_EQ(text, "");
}

TEST(json, integers_out_of_range_are_its_nearest_end_and_exponents_are_numbers) {
    // The code is 0 even when a value is clamped. Some numbers would look harmless if they
    // wrapped: 18446744073709551936 is 2^64 + 320 and would become 320. Hex is taken as a bit
    // pattern if it fits the width, so 0xffffffff is -1 in 32 bits but 4294967295 in 64. One digit
    // more and it is clamped.
    const std::tuple<const char*, int32_t, int64_t> cases[] = {
        {"2147483648", INT32_MAX, 2147483648},
        {"-2147483649", INT32_MIN, -2147483649},
        {"4294967297", INT32_MAX, 4294967297},
        {"-4294966976", INT32_MIN, -4294966976},
        {"18446744073709551936", INT32_MAX, INT64_MAX},
        {"9223372036854775808", INT32_MAX, INT64_MAX},
        {"-9223372036854775808", INT32_MIN, INT64_MIN},
        {"123456789012345678901234567890", INT32_MAX, INT64_MAX},
        {"-123456789012345678901234567890.5", INT32_MIN, INT64_MIN},
        {"1.5e3", 1500, 1500},
        {"1e5", 100000, 100000},
        {"-2.5E+1", -25, -25},
        {"7e-1", 0, 0},
        {"1e400", INT32_MAX, INT64_MAX},
        {"-1e19", INT32_MIN, INT64_MIN},
        {"0xffffffff", -1, 0xffffffff},
        {"0x100000000", INT32_MAX, 0x100000000},
        {"0xffffffffffffffff", INT32_MAX, -1},
        {"0x1ffffffffffffffff", INT32_MAX, INT64_MAX},
        {"-0x10", -16, -16},
    };
    for (const auto& [text, narrow, wide] : cases) {
        const json_ptr tree = json_decode(std::string("{n:") + text + '}');
        int32_t value = 99;
        int64_t value64 = 99;
        EXPECT_EQ(json_get_int(json_get_child(tree.get(), "n"), value), 0) << text;
        EXPECT_EQ(value, narrow) << text;
        EXPECT_EQ(json_get_int64(json_get_child(tree.get(), "n"), value64), 0) << text;
        EXPECT_EQ(value64, wide) << text;
    }
    // An exponent needs digits and nothing may follow the number; the readable start, such as
    // 1.5e3, is not used on its own. The quotes make each text an ordinary string for the decoder.
    for (const char* text : {"e5", "1e", "1e+", "1ee5", "1.5e3x", "0x1g"}) {
        const json_ptr tree = json_decode(std::string("{n:'") + text + "'}");
        int32_t value = 99;
        EXPECT_EQ(json_get_int(json_get_child(tree.get(), "n"), value), -5) << text;
    }
    double number = 0;
    // The temporary tree lives until the end of this statement, long enough for the pointer to its
    // child.
    EXPECT_EQ(json_get_double(json_decode("{n:1e5}")->children.at(0).get(), number), 0);
    EXPECT_EQ(number, 100000);
}

TEST(json, trees_are_built_searched_merged_and_pruned) {
    const json_ptr tree = json_create_object();
    json_node* first = json_create_int(tree.get(), "b", INT32_MIN);
    json_create_double(json_create_object(tree.get(), "a"), "y", 1.5);
    // Building allows a second `b`, whereas decoding would have folded the two into one.
    json_node* second = json_create_int64(tree.get(), "b", int64_t{1} << 32);
    // Only containers take children, so a scalar parent gives null.
    EXPECT_EQ(json_create_string(first, "in", "a scalar"), nullptr);
    EXPECT_EQ(json_encode(*json_dup(*tree)), "{b:-2147483648,a:{y:1.500000},b:4294967296}");
    // The search starts after the given node and wraps around at the end, so from the second `b`
    // it comes back to the first.
    EXPECT_EQ(json_get_child(tree.get(), "b", first), second);
    EXPECT_EQ(json_get_child(tree.get(), "b", second), first);

    // Takes the node out of its tree too, which leaves a single `b` for the merge to replace.
    json_destroy(second);
    // Objects are merged member by member, so `a` keeps `y` and gains `x`. Other values are
    // replaced in place, new names go to the end, and the member with an empty name is skipped.
    json_merge(*tree, *json_decode("{a:{x:1},b:[2],'':0,c:3}"));
    EXPECT_EQ(json_encode(*tree), "{b:[2],a:{y:1.500000,x:1},c:3}");
}

}  // namespace
}  // namespace jme

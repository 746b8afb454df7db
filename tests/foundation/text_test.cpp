/*
 * Checks the text helpers and checksums on fixed inputs, mostly tables of an input and its
 * expected result. Conversions give nullopt for text they refuse, which the tables keep apart from
 * inputs that are accepted as 0. Base64, CRC, SHA-256 and HMAC are held to published values, so a
 * mistake made alike in encoder and decoder would still show. The loops over number texts add the
 * text to the message, since the line alone would not tell which row failed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "jcore/crypto/crc.h"
#include "jcore/crypto/sha256.h"
#include "jcore/text/args.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "support/support.h"

namespace jme {
namespace {

using std::nullopt;

TEST(numbers, integers_follow_the_lenient_grammar) {
    // Empty text and a lone sign count as 0, and a fraction with what follows it is dropped, but
    // "0x" without digits or a leading blank is refused. Values wrap modulo 2^64:
    // 18446744073709551617 is 2^64 + 1 and gives 1.
    const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
        {"-0x10", -16},
        {"+12", 12},
        {"12.9x", 12},
        {"", 0},
        {"-", 0},
        {"0x", nullopt},
        {"1e3", nullopt},
        {"0x1.8", nullopt},
        {" 1", nullopt},
        {"18446744073709551617", 1},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(str_to_int64(text), value) << text;
}

TEST(numbers, an_exponent_follows_digits) {
    // An exponent without digits is ignored, so "1.5e" is 1.5. One out of range gives 0 or
    // HUGE_VAL and is no error.
    const std::pair<std::string_view, std::optional<double>> cases[] = {
        {"1.5e3", 1500},  {"-2.E-1", -0.2},  {"+.5", 0.5},           {"0x10", 16},    {"1e3", 1000},    {"1.5e", 1.5},
        {"nan", nullopt}, {"1.0e-9999", 0.}, {"1.0e9999", HUGE_VAL}, {"e3", nullopt}, {".e3", nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(str_to_double(text), value) << text;
    // 2^63 does not fit int64_t; a detour through it would turn the result negative.
    EXPECT_EQ(str_to_double("0x8000000000000000"), 0x1p63);
    EXPECT_EQ(str_to_double("-0x10"), -16);
    EXPECT_EQ(fixed_text(-1.5), "-1.500000");
    // A sign, 309 digits, the point and six decimals make 317 characters, far beyond a small fixed
    // buffer.
    EXPECT_EQ(fixed_text(-1e308).size(), 317u);
}

TEST(numbers, addresses_have_four_parts) {
    // An empty part counts as 0 and a part keeps its low eight bits: 300 is 0x12c, which leaves
    // 0x2c.
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"192.168.1.2", 0xc0a80102}, {"0x7f..0.300", 0x7f00002c}, {"1.2.3", nullopt},
        {"1.2.3.4.5", nullopt},      {"1.2.x.4", nullopt},        {"1.2.3.4.", nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(str_to_ipv4(text), value) << text;
}

TEST(numbers, hex_stays_inside_its_buffer) {
    byte_vector buffer{1, 2, 3};
    // Only whole pairs are converted, so the odd "e" is dropped, and the byte past the span keeps
    // its 3.
    EXPECT_EQ(pack_hex2bin(std::span(buffer).first(2), "aBcde"), 2);
    EXPECT_EQ(buffer, (byte_vector{0xab, 0xcd, 3}));
    EXPECT_EQ(pack_hex2bin(buffer, "01fe"), 2);
    // The third byte is now 0: room left over after a conversion is cleared.
    EXPECT_EQ(pack_bin2hex(buffer), "01fe00");
    EXPECT_EQ(pack_hex2bin(buffer, "ab1g"), -1);
    // Four bytes for a buffer of three are an error, unlike the single spare digit above.
    EXPECT_EQ(pack_hex2bin(buffer, "01020304"), -1);
    static_assert(bit_log2(0) == 0 && bit_log2(3) == 1 && bit_log2(0x80000001) == 31);
}

TEST(text, arguments_are_found_by_name) {
    // The null entry checks that a search steps over it without reading it.
    const char* const args[] = {"a", nullptr, "-n", "0x1f", "a", "-m", "-7px", "a"};
    EXPECT_EQ(args_count(args, "a"), 3);
    EXPECT_EQ(args_find(args, "A"), -1);
    // The name is the last argument, so there is no value behind it.
    EXPECT_EQ(args_value(std::span(args).last(1), "a"), nullptr);
    EXPECT_EQ(args_value_int(args, "-n"), 31);
    // Numbers follow the same lenient reading as str_to_int64, so "-7px" is -7.
    EXPECT_EQ(args_value_int(args, "-m"), -7);
}

TEST(text, utf16_round_trips_and_a_bad_lead_byte_swallows_nothing) {
    // The last character lies above U+FFFF and takes a surrogate pair in UTF-16.
    EXPECT_TRUE(unicode_str_create("aé中😀") == u"aé中😀");
    EXPECT_EQ(ansi_str_create(u"aé中😀"), "aé中😀");
    // 0xe4 announces three bytes, but a backslash follows: only the lead is replaced, and the
    // backslash and quote survive. The overlong c0 80 and the encoded surrogate ed a0 80 are
    // replaced byte by byte, which gives the five marks at the end.
    EXPECT_TRUE(unicode_str_create("\xe4\\'\xc0\x80\xed\xa0\x80") == u"\ufffd\\'\ufffd\ufffd\ufffd\ufffd\ufffd");
    EXPECT_EQ(ansi_str_create(std::u16string(1, 0xd800)), "\ufffd");
}

TEST(basex, matches_rfc_4648) {
    const std::string_view texts[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t size = 0; const std::string_view text : texts) {
        // Row n of the table encodes the first n letters of "foobar", so all three padding lengths
        // come up.
        const byte_span data = bytes_of("foobar").first(size++);
        EXPECT_EQ(basex_encode(data, basex_pad), text);
        EXPECT_EQ(basex_encode(data), trim_right(text, "="));
        EXPECT_EQ(basex_decode(text), to_vector(data));
    }
}

TEST(basex, breaks_lines_skips_strangers_and_knows_two_alphabets) {
    EXPECT_EQ(basex_encode(bytes_of("fooba"), basex_pad | basex_crlf, 4), "Zm9v\r\nYmE=");
    // The blank and the newline are skipped, but "=" ends the data, so the second "YWJj" is not
    // read.
    EXPECT_EQ(basex_decode("YW \nJj=YWJj"), to_vector(bytes_of("abc")));

    const byte_vector data = test::random_bytes(100);
    const std::string own = basex_encode(data, basex_jorvex64 | basex_pad).value();
    // 100 bytes leave one over after groups of three, so padding is due, yet none of the standard
    // alphabet's special characters may appear.
    EXPECT_EQ(own.find_first_of("+/="), own.npos);
    EXPECT_EQ(basex_decode(own, basex_jorvex64), data);
    EXPECT_EQ(basex_encode(data, 2), nullopt);
    EXPECT_EQ(basex_decode(own, 3), nullopt);
}

TEST(crc, matches_the_catalogue_check_values) {
    EXPECT_EQ(crc32_update(0, bytes_of("123456789")), 0xcbf43926);
    // A checksum continues when the previous result is passed as the start value, so data may come
    // in pieces.
    EXPECT_EQ(crc32_update(crc32_update(0, bytes_of("1234")), bytes_of("56789")), 0xcbf43926);
    EXPECT_EQ(crc8_update(0, bytes_of("123456789")), 0xa1);
}

TEST(sha256, matches_fips_180_however_it_is_fed) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // One context serves all nine messages, so sha256_final must leave it ready for the next.
    sha256_context context;
    sha256_digest digest;
    for (const auto& [text, expected] : cases) {
        // 63 is one less than the 64-byte block, so the pieces cross block boundaries at shifting
        // places.
        for (const size_t piece : {1, 63, 1'000'000}) {
            for (size_t at = 0; at < text.size(); at += piece) sha256_update(context, bytes_of(text.substr(at, piece)));
            ASSERT_EQ(sha256_final(context, digest), 0);
            EXPECT_EQ(pack_bin2hex(digest), expected);
        }
    }
    byte_vector too_long(33);
    // Empty input is an error here, and so is a digest buffer of any size but 32, even a larger
    // one.
    EXPECT_EQ(sha256_update(context, {}), -1);
    EXPECT_EQ(sha256_final(context, too_long), -1);
}

TEST(sha256, hmac_matches_rfc_4231) {
    const auto hmac = [](const std::string& key, std::string_view data) {
        return pack_bin2hex(sha256_hmac(bytes_of(key), bytes_of(data)).value());
    };
    EXPECT_EQ(hmac(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmac("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the 64-byte block is hashed first; the two keys above are shorter and are
    // padded instead.
    EXPECT_EQ(hmac(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // Empty data yields no value, so callers must check before using the result.
    EXPECT_EQ(sha256_hmac(bytes_of("key"), {}), nullopt);
}

}  // namespace
}  // namespace jme

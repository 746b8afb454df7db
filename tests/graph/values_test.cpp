// Parameter sets, types, capabilities and tokens.
#include "graph_fixture.h"
#include "jmedia/token.h"

namespace jme::test {
namespace {

using namespace std::string_literals;
using pairs = std::vector<media_param>;

TEST(params, a_text_keeps_only_the_lines_that_hold_a_pair) {
    // Lines that start with # or ;, pairs with an empty side and lines without "=" drop out.
    // Escapes are decoded in values but not in keys, an unknown one stays as written, and the
    // first "=" divides the pair.
    const std::pair<std::string, pairs> cases[] = {
        {"a=1\r\n#b=2\n;c=3\n d = x y \nkey=\n=val\nabc\ngh", {{"a", "1"}, {"d", "x y"}}},
        {R"(k=\sx\s\0\n\r\t\\)", {{"k", " x \0\n\r\t\\"s}}},
        {R"(k\s=\q\)", {{R"(k\s)", R"(\q\)"}}},
        {"url=a?b=c\nurl=d", {{"url", "a?b=c"}, {"url", "d"}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(media_params_create(text).pairs(), expected) << text;
}

// A lookup starts behind the pair found last. After k=1 the set therefore meets k=2 first and
// replaces it, and after y the copy begins at z.
TEST(params, a_lookup_turns_the_ring_and_a_set_replaces_the_first_pair_met) {
    media_params params = media_params_create("k=1\nk=2");
    EXPECT_EQ(media_params_get(params, "k"), "1");
    media_params_set(params, "k", "3");
    EXPECT_EQ(params.pairs(), (pairs{{"k", "1"}, {"k", "3"}}));

    params = media_params_create("x=0x10\ny=12.7\nz=abc");
    EXPECT_EQ(media_params_get_int(params, "x"), 16);
    EXPECT_EQ(media_params_get_int(params, "y"), 12);
    EXPECT_EQ(media_params_dup(&params).pairs().front().key, "z");
    EXPECT_EQ(media_params_get_int(params, "z", -7), -7);
    EXPECT_EQ(media_params_set(params, "", "1"), -1);
}

// An ordinary key would answer with its other value the second time. An empty `src` reads as none
// at all.
TEST(params, name_and_src_answer_with_their_newest_value) {
    media_params params = media_params_create("name=a\nname=b\nsrc=s\nk=1");
    EXPECT_EQ(media_params_get(params, "name"), "b");
    EXPECT_EQ(media_params_get(params, "name"), "b");
    EXPECT_EQ(params.pairs().front().value, "a");
    media_params_set(params, "src", "");
    EXPECT_EQ(media_params_get(params, "src"), std::nullopt);
}

TEST(params, the_writer_escapes_and_never_reports_a_cut_text) {
    media_params params = media_params_create("a=1");
    char buffer[32];
    EXPECT_EQ(media_params_2_desc(params, {buffer, size_t{0}}), -1);
    EXPECT_EQ(media_params_2_desc(params, {buffer, 1}), -2);
    // The three characters of a=1 need a buffer of 5 bytes; sizes 0, 1 and 4 each fail with a code
    // of their own.
    EXPECT_EQ(media_params_2_desc(params, {buffer, 4}), -3);
    EXPECT_EQ(media_params_2_desc(params, {buffer, 5}), 3);

    media_params_set(params, "b", " \t\r\n\\\0"s);
    // 3 for a=1, 2 for the line end, 2 for b= and 6 escapes of 2 characters make 19.
    EXPECT_EQ(media_params_2_desc(params, buffer), 19);
    EXPECT_STREQ(buffer, "a=1\r\nb=\\s\\t\\r\\n\\\\\\0");
}

TEST(types, a_capability_keeps_its_valid_types_and_only_pack_accepts_any) {
    const auto listed = media_capability_create("pack-:video/h264/nal,,x,/y,z/,audio/*");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->sign, -1);
    EXPECT_EQ(listed->types.size(), 2u);
    EXPECT_TRUE(listed->accepts(media_type(h264)));
    EXPECT_TRUE(listed->accepts(media_type(pcm)));
    EXPECT_FALSE(listed->accepts(media_type({"video", "flv1"})));
    EXPECT_FALSE(listed->accepts(media_type({"AUDIO", "pcm"})));
    EXPECT_FALSE(media_capability_create("io.function:audio/pcm")->accepts(media_type(pcm)));
    for (const char* bad : {"audio/pcm", ":audio/pcm", "+:audio/pcm", "pack:audio", "pack:/x"}) {
        EXPECT_FALSE(media_capability_create(bad)) << bad;
    }

    // The content kind ignores case but needs the whole word, whereas a capability heeds case, as
    // "AUDIO" above shows.
    EXPECT_EQ(media_type({"VIDEO", "x"}).content, media_content::video);
    EXPECT_EQ(media_type({"videos", "x"}).content, media_content::other);
    EXPECT_FALSE(media_type_create({"video", ""}));
    EXPECT_FALSE(media_type_create({"video", "x", 2, payload}));
}

TEST(tokens, name_an_object_only_with_its_type_and_while_both_exist) {
    auto object = std::make_shared<int>(5);
    media_token kept(object);
    // The temporary token ends with this statement, so its value names nothing although the object
    // lives on.
    const int32_t gone = media_token(object).value();

    EXPECT_EQ(media_token::find<int>(kept.value()), object);
    EXPECT_FALSE(media_token::find<char>(kept.value()));
    // The low 32 bits are those of the valid token, so a lookup that cut the number short would
    // find the object.
    EXPECT_FALSE(media_token::find<int>(kept.value() + (int64_t{1} << 32)));
    EXPECT_FALSE(media_token::find<int>(gone));
    // A token does not keep its object alive.
    object.reset();
    EXPECT_FALSE(media_token::find<int>(kept.value()));
}

}  // namespace
}  // namespace jme::test

/*
 * Checks the playlist code from text to tree: a list is decoded or built item by item, encoded or
 * saved, then loaded with its sublists unfolded. A decoded list comes back as a pointer that is
 * null when the text is refused, so the tests check that pointer or look straight into the items.
 * The tree tests write real files to a temporary directory, because sublists are found by name
 * from the list that mentions them.
 */
#include "jplaylist/m3u8.h"

#include <gmock/gmock.h>

#include "jcore/sys/dir.h"
#include "jplaylist/m3u8_date.h"
#include "platforms/api/clock.h"
#include "support/support.h"

namespace jme::test {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;

constexpr int64_t ten_o_clock = 1'448'618'400;  // 2015-11-27, UTC

// Supplies the first line that a list must have, so a null result is due to the lines under test.
m3u8_list_ptr with_lines(const std::string& lines) {
    return m3u8_list_decode("#EXTM3U\n" + lines);
}

TEST(m3u8, a_text_comes_back_line_for_line) {
    // Ten lines become eight items, as a segment or sublist tag takes the following line as its
    // URL. The lower-case tag does not count as a segment (12, not 1), while the bare URL does.
    const std::string text =
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n\r\n#extinf:10,\r\n#EXTINF:10,Hello\r\nseg1.mp4\r\nbare.mp4\r\n"
        "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=64000,CODECS=\"a,b\"\r\nday.m3u8\r\n#EXT-X-ENDLIST";
    // The encoder ends without a line break, so the one added here must not come back.
    const m3u8_list_ptr list = m3u8_list_decode(text + '\n');
    ASSERT_TRUE(list);
    std::vector<int> codes;
    for (const auto& item : list->items) codes.push_back(static_cast<int>(item->code));
    EXPECT_THAT(codes, ElementsAre(0, 11, 13, 12, 1, 1, 9, 8));
    EXPECT_EQ(m3u8_list_encode(*list), text);
    EXPECT_GE(m3u8_list_encode_get_buf_size(*list), text.size());
}

TEST(m3u8, attributes_are_read_leniently_but_numbers_must_be_numbers) {
    // A fraction is cut off (9.5 gives 9), a number with no comma behind it counts as 0, and
    // quotes protect a comma in the title.
    const std::tuple<std::string, int, std::string> segments[] = {
        {"9.5,", 9, ""}, {"10", 0, ""}, {"10,\"a,b\"", 10, "a,b"}, {" 0x10 ,  x  ", 16, "x"}};
    for (const auto& [attribute, duration, title] : segments) {
        const m3u8_list_ptr list = with_lines("#EXTINF:" + attribute);
        EXPECT_EQ(list->items[1]->value, duration) << attribute;
        EXPECT_EQ(list->items[1]->title, title) << attribute;
    }

    // Parts without a name or without "=" are passed over, and blanks around names and values are
    // dropped.
    const m3u8_list_ptr list = with_lines("#EXT-X-STREAM-INF:X,PROGRAM-ID=1,=2, BANDWIDTH = 64000 ,CODECS=\"a,b\"");
    EXPECT_EQ(list->items[1]->value, 1);
    EXPECT_EQ(list->items[1]->bandwidth, 64000);
    EXPECT_EQ(list->items[1]->codecs, "a,b");

    // An empty or non-numeric value refuses the whole list, not just its line.
    for (const char* line :
         {"#EXTINF:,x", "#EXTINF:ten,", "#EXT-X-TARGETDURATION:x", "#EXT-X-STREAM-INF:BANDWIDTH=x"}) {
        EXPECT_FALSE(with_lines(line)) << line;
    }
    EXPECT_FALSE(m3u8_list_decode("#EXTM3"));
}

TEST(m3u8, dates_honour_their_offset) {
    // The offset is subtracted to reach UTC: 10:00 at +08:00 is 02:00 UTC, 480 minutes earlier.
    // Fractions of a second are dropped.
    const std::pair<std::string, int> minutes_later[] = {{"", 0},         {"Z", 0},     {"+08:00", -480},
                                                         {"-05:30", 330}, {".250Z", 0}, {".250+08:00", -480}};
    for (const auto& [zone, minutes] : minutes_later) {
        EXPECT_EQ(m3u8_date_decode("2015-11-27T10:00:00" + zone), ten_o_clock + minutes * 60) << zone;
    }

    const scoped_environment zone("TZ", "EST5EDT");
    os::standard_zone_offset();
    EXPECT_EQ(m3u8_date_encode(ten_o_clock), "2015-11-27T05:00:00-05:00");
    // 120 days earlier is 30 July, so the offset must be that of the encoded date: -04:00 in
    // summer, -05:00 in November.
    EXPECT_EQ(m3u8_date_encode(ten_o_clock - 120 * 86400), "2015-07-30T06:00:00-04:00");
}

TEST(m3u8, lists_are_built_item_by_item) {
    const m3u8_list_ptr list = m3u8_list_create(300, 7, 0);
    // A segment of zero length and a list without a name give null and leave no trace in the text
    // below.
    EXPECT_FALSE(m3u8_list_add_seg(*list, 0, "", "a.mp4"));
    EXPECT_FALSE(m3u8_list_add_list(*list, 0, 1, "", ""));
    m3u8_item* first = m3u8_list_add_seg(*list, 5, "", "a.mp4");
    m3u8_list_add_seg(*list, 6, "", "b.mp4");
    m3u8_list_add_seg(*list, 7, "t", "c.mp4");
    // Destroying an item takes it out of its list, so b.mp4 becomes the first segment; the media
    // sequence stays 7.
    m3u8_item_destroy(*first);
    EXPECT_EQ(m3u8_list_encode(*list),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:300\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
              "#EXTINF:6,\r\nb.mp4\r\n#EXTINF:7,t\r\nc.mp4");
    EXPECT_EQ(m3u8_list_next(*list, *m3u8_list_next(*list))->segment->url, "c.mp4");
}

TEST(m3u8, a_tree_is_walked_in_order_and_searched_by_position_time_and_name) {
    const temp_dir scratch;
    dir_make(scratch / "days");
    const m3u8_list_ptr main = m3u8_list_create(0, 0, 0);
    for (const int day : {0, 1}) {
        const std::string name = "days/" + std::to_string(day);
        const m3u8_list_ptr list = m3u8_list_create(10, 0, ten_o_clock + day * 86400);
        for (const char* part : {"a", "b"}) m3u8_list_add_seg(*list, 10, "", std::to_string(day) + part);
        ASSERT_EQ(m3u8_list_save(*list, scratch / name), 0);
        m3u8_list_add_list(*main, 0, 10, "", name);
        // A sublist that cannot be found must not fail the load or show up in the walk.
        m3u8_list_add_list(*main, 0, 10, "", "missing");
    }
    // The second save has to replace a file that already exists.
    for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(m3u8_list_save(*main, scratch / "main"), 0);
    const m3u8_list_ptr tree = m3u8_list_load(scratch / "main", true);
    ASSERT_TRUE(tree);

    // Written as URL@time/position: time in seconds after ten_o_clock, position in seconds of play
    // from the start of the tree. 1a is thus a day later but only 20 seconds further on.
    const auto shown = [](const std::optional<m3u8_place>& at) {
        return at ? at->segment->url + '@' + std::to_string(at->time - ten_o_clock) + '/' + std::to_string(at->pos)
                  : "";
    };
    std::vector<std::string> walk;
    for (auto at = m3u8_list_next(*tree); at; at = m3u8_list_next(*tree, *at)) walk.push_back(shown(at));
    EXPECT_THAT(walk, ElementsAre("0a@0/0", "0b@10/10", "1a@86400/20", "1b@86410/30"));
    EXPECT_EQ(m3u8_list_next(*tree)->segment->full_path, scratch / "days/0a");

    EXPECT_EQ(shown(m3u8_list_seek_by_duration(*tree, 9)), walk[0]);
    EXPECT_EQ(shown(m3u8_list_seek_by_duration(*tree, 20)), walk[2]);
    // The four segments last 40 seconds, so position 40 is already past the end.
    EXPECT_EQ(shown(m3u8_list_seek_by_duration(*tree, 40)), "");
    EXPECT_EQ(shown(m3u8_list_seek_by_time(*tree, 1)), "0a@0/0");
    // Day 0 ends at second 20, so this time falls in the gap and the next segment is taken. A seek
    // by time reports position 0, though the walk puts 1a at 20.
    EXPECT_EQ(shown(m3u8_list_seek_by_time(*tree, ten_o_clock + 20)), "1a@86400/0");
    EXPECT_EQ(shown(m3u8_list_seek_by_time(*tree, ten_o_clock + 86420)), "");
    EXPECT_EQ(shown(m3u8_list_find(*tree, "1B")), walk[3]);
    // The duration is the sum of the segments, 40, not the span between start and end.
    EXPECT_THAT(m3u8_list_query(*tree), FieldsAre(ten_o_clock, ten_o_clock + 86420, 40));
}

TEST(m3u8, lists_that_name_themselves_or_multiply_do_not_unfold_for_ever) {
    const temp_dir scratch;
    // The list names itself through "./", so comparing the names as written would not reveal the
    // loop. Its own segment counts once.
    write_file(scratch / "self", "#EXTM3U\n#EXT-X-STREAM-INF:\n./self\n#EXTINF:1,\na");
    EXPECT_EQ(m3u8_list_query(*m3u8_list_load(scratch / "self", true)).duration, 1u);

    // Each of the first six levels names the next one 100 times, which would unfold to about 100^6
    // lists. Every list adds one second, so the duration below tells how many were taken in.
    for (int level = 0; level < 7; ++level) {
        std::string text = "#EXTM3U\n#" + std::string(100'000, 'x') + "\n#EXTINF:1,\na\n";
        for (int i = 0; i < 100 && level < 6; ++i) text += "#EXT-X-STREAM-INF:\n" + std::to_string(level + 1) + '\n';
        write_file(scratch / std::to_string(level), text);
    }
    EXPECT_LT(m3u8_list_query(*m3u8_list_load(scratch / "0", true)).duration, 10'000u);
}

}  // namespace
}  // namespace jme::test

/*
 * Drives the HTTP and RTSP message parser through `feed`, which copies text into the room the
 * message offers and reports the last result. A result of 0 means complete, 1 means more is
 * needed, and a negative one is an error. The later tests chain messages through their excess
 * bytes and have bodies written to files, in which case the body holds file names instead of the
 * content.
 */
#include <gmock/gmock.h>

#include "feed.h"
#include "support/support.h"

namespace jme {
namespace {

using test::feed;
using testing::FieldsAre;

std::string repeated(std::string_view text, size_t times) {
    std::string all;
    while (times-- > 0) all += text;
    return all;
}

// Ends after the start line so that cases can add fields and their own blank line. It has to stand
// before `chunked`, which is built from it during initialization.
const std::string get = "GET / HTTP/1.1\r\n";
const std::string chunked = get + "Transfer-Encoding: Chunked\r\n\r\n";

TEST(http, messages_parse_alike_however_they_are_split) {
    // Without a length, a request or an RTSP response ends at its blank line, but an HTTP response
    // stays at 1 until closed. Chunked coding wins over Content-Length. Of the header fields, 63
    // pass and 64 do not; the line without a colon and the empty field do not count, or that case
    // would fail too. Lengths from 2147483648 on are refused, with -3 in the header and -5 as a
    // chunk size.
    const struct {
        std::string text;
        int result;
        std::string body = "";
        std::string excess = "";
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n$next", 0, "", "$next"},
        {"OPTIONS rtsp://h/x RTSP/1.0\n\nbody", 0, "", "body"},
        {get + "Content-Length: 5\r\n\r\nhel", 1, "hel"},
        {get + "Content-Length: 9000\r\n\r\n" + repeated("012345678", 1000) + "!", 0, repeated("012345678", 1000), "!"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil closed", 1, "until closed"},
        {chunked + "5;x=1\r\nhello\r\nA\n0123456789\n0\r\nTrailer: x\r\n\r\nGET", 0, "hello0123456789", "GET"},
        {chunked + "0\n\nGET", 0, "", "GET"},
        {get + repeated("A: b\r\n", 63) + "no colon\r\nEmpty:\r\n\r\n", 0},
        {get + repeated("A: b\r\n", 64) + "\r\n", -3},
        {get + "Content-Length: 1a\r\n\r\n", -3},
        {get + "Content-Length: 2147483648\r\n\r\n", -3},
        {"HTTP/1.1 200\r\n", -3},
        {"HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1 601 Odd\r\n", -3},
        {"HTTP/1.1 099 Odd\r\n", -3},
        {"HTTP/1.1  200 OK\r\n", -3},
        {"G / HTTP/1.1\r\n", -3},
        {"GET / FTP/1.10\r\n", -3},
        {std::string(4096, 'x'), -4},
        {get + "Transfer-Encoding: gzip\r\n\r\n", -5},
        {chunked + "80000000\r\n", -5},
        {chunked + ";x\r\nhello\r\n0\r\n\r\n", -5},
        {get + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET", 0, "hello", "GET"},
    };
    for (const auto& expected : cases) {
        // Small pieces split line ends, chunk sizes and bodies at different places; the largest is
        // bounded only by the room in the buffer. `feed` goes on after a 0, so the excess is the
        // same for each split.
        for (const size_t piece : {1, 2, 3, 7, 100'000}) {
            SCOPED_TRACE(expected.text.substr(0, 80) + " in pieces of " + std::to_string(piece));
            http_msg msg;
            EXPECT_EQ(feed(msg, expected.text, piece), expected.result);
            // Appending nothing repeats the result, errors included.
            EXPECT_EQ(http_msg_append(msg, 0), expected.result);
            EXPECT_EQ(text_of(msg.body()), expected.body);
            EXPECT_EQ(text_of(msg.excess()), expected.excess);
        }
    }
}

TEST(http, fields_are_found_by_id_and_by_name) {
    http_msg msg;
    // Blanks around the start line and before a colon are dropped, names match in any case, and
    // the later of two CSeq fields wins. A folded line keeps its line break in the value.
    ASSERT_EQ(
        feed(msg, " RTSP/1.0 404 Not Found \r\ncseq:1\r\nCSEQ : 3 \r\nX-Note: a\r\n  b\r\nRTP-Info: u\r\n\r\n", 1), 0);
    const http_header& header = msg.header();
    EXPECT_THAT(header.status, FieldsAre("RTSP/1.0", "404", "Not Found", 404));
    EXPECT_EQ(header.field(ehmht_start_line), "RTSP/1.0 404 Not Found");
    EXPECT_EQ(header.field(ehmht_cseq), "3");
    EXPECT_EQ(header.field(ehmht_rtp_info), "u");
    EXPECT_EQ(header.field(ehmht_session), "");
    EXPECT_EQ(header.field("x-note"), "a\r\n  b");
    // -1 stands for no Content-Length, as distinct from a length of 0.
    EXPECT_EQ(header.content_length, -1);
}

TEST(http, a_uri_has_path_extension_and_query) {
    // A dot counts only in the last segment, so `/a.b/cam1` has no extension, and trailing slashes
    // are dropped before looking for one. A last segment starting with `-` is a query too; it
    // stays in the path only when an extension follows.
    const std::array<std::string, 4> cases[] = {
        {"rtsp://h/live/a.sdp?x=1", "rtsp://h/live/a", ".sdp", "?x=1"},
        {"/a.b/cam1", "/a.b/cam1", "", ""},
        {"/a.b//?x", "/a", ".b", "?x"},
        {"/live/-abc.flv", "/live/-abc", ".flv", "-abc"},
        {"/live/-abc", "/live", "", "-abc"},
    };
    for (const auto& [uri, path, ext, query] : cases) {
        http_msg msg;
        ASSERT_EQ(feed(msg, "PLAY  " + uri + "\trtsp/1.0\n\n"), 0);
        EXPECT_THAT(msg.header().request, FieldsAre("PLAY", uri, path, ext, query, "rtsp/1.0"));
    }
}

TEST(http, what_follows_a_message_starts_the_next) {
    auto msg = http_msg_create();
    ASSERT_EQ(feed(*msg, get + "\r\n" + get + "Content-Length: 5\r\n\r\nhel"), 0);
    // The new message takes over the excess of the old one, which is destroyed by this assignment,
    // so nothing may still point into it.
    msg = http_msg_create(msg.get());

    uint8_t content[8];
    EXPECT_EQ(http_msg_get_content(*msg, content), -2);
    // No room was prepared for this byte. Unlike a parse error, the -1 does not stick, and the
    // next feed succeeds.
    EXPECT_EQ(http_msg_append(*msg, 1), -1);
    // `lo` completes the five bytes and `bad` becomes excess, which fails as the start line of the
    // next message.
    ASSERT_EQ(feed(*msg, "lobad\n"), 0);
    EXPECT_EQ(http_msg_get_content(*msg, content), 5);
    // `content` was never initialized, so this also needs the terminating zero to be written after
    // the five bytes.
    EXPECT_STREQ(reinterpret_cast<char*>(content), "hello");
    EXPECT_EQ(http_msg_append(*http_msg_create(msg.get()), 0), -3);
}

TEST(file_exchange, a_response_body_goes_to_a_file_also_when_turned_on_late) {
    const test::temp_dir scratch;
    const int32_t counter = 7;
    const http_msg_params params{true, scratch / "part%03ld.bin", true, &counter};
    http_msg msg;
    ASSERT_EQ(feed(msg, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nearly"), 1);
    // By now `early` is already in memory and has to reach the file ahead of the rest. A second
    // switch is refused with -2.
    ASSERT_EQ(http_msg_ctrl(msg, params), 0);
    EXPECT_EQ(http_msg_ctrl(msg, params), -2);
    ASSERT_EQ(feed(msg, "latenext"), 0);
    EXPECT_EQ(text_of(msg.body()), scratch / "part007.bin");
    EXPECT_EQ(text_of(msg.excess()), "next");
    EXPECT_EQ(test::read_file(scratch / "part007.bin"), "earlylate");

    // The pattern may take just the one number, in a modest width. `%s` and `%n` would use that
    // number as a pointer, and `%d%d` would read an argument that is not there.
    for (const char* pattern : {"%s", "%n", "%d%d", "%999d", "%"}) {
        EXPECT_FALSE(http_msg_create(nullptr, {true, pattern, true})) << pattern;
    }
    // The missing directory shows only when the body is due, not on creation.
    EXPECT_EQ(feed(*http_msg_create(nullptr, {true, scratch / "no/file"}), "HTTP/1.1 200 OK\n\n"), -6);
}

TEST(file_exchange, each_uploaded_file_is_exchanged_for_its_name) {
    // Holds near misses of the delimiter: `--edge` without a line break right before it, and a
    // line break at the very end, next to the real one. All of it belongs to the file.
    const std::string tricky = "\r\n--\r\r\n-x--edge\n\r\n";
    // Builds both the request and the expected body. They differ in the file contents, replaced by
    // names, and in the first letter of the exchange header sent by the client, which turns from
    // `X` into `_`.
    const auto upload = [](const std::string& first, const std::string& second, char mark) {
        return "--edge\r\n" + std::string(1, mark) + "-Content-file-Exchange: x\r\n\r\ntext\r\n" +
               "--edge\r\nContent-Type: a/b\r\n\r\n" + first + "\r\n--edge\r\ncontent-type: a/b\r\n\r\n" + second +
               "\r\n--edge--\r\n";
    };
    const std::string body = upload(tricky, "", 'X');
    const std::string head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=edge\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";

    for (const size_t piece : {1, 5, 1000}) {
        const test::temp_dir scratch;
        const auto msg = http_msg_create(nullptr, {true, scratch / "up"});
        ASSERT_EQ(feed(*msg, head + body, piece), 0);
        // The pattern has no number in it, so the second file gets a 0 after the name. An empty
        // upload still makes a file.
        EXPECT_EQ(text_of(msg->body()), upload(scratch / "up", scratch / "up0", '_'));
        EXPECT_EQ(test::read_file(scratch / "up"), tricky);
        EXPECT_EQ(test::read_file(scratch / "up0"), "");
    }
}

}  // namespace
}  // namespace jme

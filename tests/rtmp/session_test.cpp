// Conversations without sockets: the test plays the other side, message by message.
#include <gmock/gmock.h>

#include <cmath>

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jrtmp/rtmp_session.h"
#include "support/support.h"

namespace jme::test {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using enum rtmp_step;
using type = rtmp_msg_type;
// Lets the command lists below write an AMF null as a bare word between the other values.
constexpr auto null = amf_kind::null;

// Recursive, so that a whole command can be compared as one line: an object with a="x" and n=5
// becomes "{a=x; n=5}". Numbers go through %g, which keeps six significant digits, so larger ones
// come out rounded or with an exponent. A kind without members that is not handled by name prints
// as "undefined".
std::string brief(const amf_node& node) {
    std::string text = node.name.empty() ? "" : node.name + '=';
    if (node.kind == amf_kind::string) return text + node.text;
    if (node.kind == amf_kind::number) return text + format("%g", node.number);
    if (node.kind == amf_kind::boolean) return text + (node.number != 0 ? "true" : "false");
    if (!node.has_members()) return text + (node.kind == null ? "null" : "undefined");
    // The first member is recognised by its address and opens the brace, later ones get the
    // separator. With no members the loop adds nothing, hence the "{}" below.
    for (const amf_node& member : node.children) text += (&member == node.children.data() ? "{" : "; ") + brief(member);
    return text + (node.children.empty() ? "{}" : "}");
}

/// "type/chunk stream/message stream content"
std::string brief(const rtmp_recv_msg& msg) {
    std::string text = format("%d/%u/%u", static_cast<int>(msg.type), msg.chunk_stream_id, msg.msg_stream_id);
    // Only AMF0 commands and data are decoded; media and protocol messages stay in hex, so "4/2/0
    // 000000000001" is a type 4 message on chunk stream 2 and message stream 0.
    if (msg.type != type::amf0_command && msg.type != type::amf0_data) return text + ' ' + pack_bin2hex(msg.data);
    const amf_root values = amf0_buf2tree(msg.data).value();
    for (const amf_node& value : values) text += ' ' + brief(value);
    return text;
}

// Holds the session under test and is also its listener, so one object records both directions:
// `told` keeps what reached the user, answers() what went to the peer. The session is declared
// before the fields that the callbacks write, so callbacks may first run in the constructor's
// body, when those fields exist.
class conversation final : rtmp_session::listener {
public:
    explicit conversation(rtmp_conn_type conn_type, const rtmp_params& params = {})
        : session(params, *this, conn_type, *rtmp_parse_url("rtmp://host/live/cam1")) {
        // The peer's whole handshake, zeros except for the protocol number 3 in front. It goes in
        // byte by byte to show that the session copes with any split and asks for more each time.
        byte_vector handshake(handshakes::greeting_size + handshakes::block_size);
        handshake[0] = 3;
        for (const uint8_t& byte : handshake) EXPECT_EQ(session.receive({&byte, 1}), going);
        // The session's own handshake is just as long. It must leave the output here, or answers()
        // would read its bytes as chunks.
        session.output().consume(handshake.size());
    }

    // Wraps the payload as a peer would and gives back the session's verdict. The queue is new for
    // each call, so no message depends on the headers of an earlier one and each starts with a
    // full 12-byte chunk header. The span handed to the session points into this queue, which
    // lives until receive() returns.
    rtmp_step say(type msg_type, const byte_vector& payload, uint32_t timestamp = 0) {
        rtmp_send_queue queue;
        queue.append_msg({msg_type, timestamp, 1, 3}, {payload});
        std::array<byte_span, 1> room;
        return session.receive(queue.peek(room)[0]);
    }
    rtmp_step say(const amf_root& command) { return say(type::amf0_command, *amf0_tree2buf(command)); }

    /// Says each command, forgets the answers and gives the last step.
    rtmp_step say_all(const std::vector<amf_root>& commands) {
        rtmp_step step = going;
        for (const amf_root& command : commands) {
            // Checked before the next command is said, so every command but the last must leave
            // the session going. Only the last step is returned for the test to judge; an empty
            // list gives going.
            EXPECT_EQ(step, going);
            step = say(command);
        }
        answers();
        return step;
    }

    // Drains the output and returns it as texts, so a second call shows only what was added since.
    // The loop consumes exactly the span it has just looked at, while reader_ carries a message
    // that is split between two spans.
    std::vector<std::string> answers() {
        std::vector<std::string> texts;
        for (std::array<byte_span, 1> room; !session.output().empty(); session.output().consume(room[0].size())) {
            byte_reader in(session.output().peek(room)[0]);
            while (const auto msg = reader_.get_msg(in)) {
                // A new chunk size holds for the very next chunk, so it must be set before more is
                // read. After "1/2/0 00001000" a 200-byte message comes in one piece; a reader
                // still at RTMP's default of 128 would look for a chunk header in the middle of
                // it.
                if (msg->type == type::set_chunk_size) reader_.set_chunk_size(byte_reader(msg->data).be32());
                texts.push_back(brief(*msg));
            }
        }
        return texts;
    }

    rtmp_session session;
    std::vector<std::string> told;                  ///< what the session's user has heard
    std::vector<std::string> answered_before_open;  ///< and taken out of `answers`
    // The result of both on_data and on_req. A test that wants a refusal must clear it before the
    // command that opens the stream.
    bool user_agrees = true;
    size_t on_the_way = 0;  ///< what the system holds
    // Counts the calls of held_on_the_way(), which is const, hence mutable.
    mutable size_t system_asked = 0;

private:
    bool on_data(const rtmp_recv_msg& msg) override {
        told.push_back(format("%u %s", msg.timestamp, pack_bin2hex(msg.data).c_str()));
        return user_agrees;
    }
    bool on_req(const rtmp_req_params& request) override {
        // Taking the answers out at this moment separates what the peer was sent before the user
        // decided from what follows the decision. A test that wants only the effect of the opening
        // command has to drain the earlier answers first.
        if (request.type == "open") answered_before_open = answers();
        told.push_back(std::string(request.type) + ' ' + std::string(request.sub_type));
        // Some requests carry no parameters, in which case only the two type words are recorded.
        if (request.params) {
            for (const json_ptr& member : request.params->children) {
                told.back() += ' ' + member->name + '=' + member->value;
            }
        }
        return user_agrees;
    }
    size_t held_on_the_way() const override {
        ++system_asked;
        return on_the_way;
    }

    // A member rather than a local, because chunk size, earlier headers and half-read messages
    // have to last from one call of answers() to the next.
    rtmp_chunk_reader reader_;
};

// The encoding is a node and not a number type, so that a test can pass any value, NAN included.
// The transaction number 1 is the one that comes back in "_result 1".
amf_root connect(const char* app = "live", const amf_node& encoding = 0) {
    return {"connect", 1, amf_object({{"app", app}, {"tcUrl", "rtmp://host/live"}, {"objectEncoding", encoding}})};
}
amf_root ctrl(const char* sub_type, amf_members data) {
    return {"ctrl", 0, null, amf_object({{"sub_type", sub_type}, {"data", amf_object(data)}})};
}
// Carries a level and no code, so the outcomes in the table of bad commands depend on the level
// alone.
amf_root status(const char* level) {
    return {"onStatus", 0, null, amf_object({{"level", level}})};
}
// The server echoes the 4, so its answer reads "_result 4 null 1", where 1 is the new stream.
const amf_root create_stream{"createStream", 4, null};
const amf_root play{"play", 0, null, "cam1"};
const amf_root publish{"publish", 0, null, "mp4:cam1", "live"};
// These two answer the client's own requests and must carry their numbers: 1 for its connect, 2
// for its createStream. The second grants stream 7, which then shows up as the last number before
// the content in the client's messages.
const amf_root connected{"_result", 1};
const amf_root stream_7{"_result", 2, null, 7};

TEST(client_session, plays_on_the_stream_that_the_server_gave_it) {
    conversation client(rtmp_conn_type::play, {.swf_url = "p.swf"});
    EXPECT_THAT(client.answers(),
                ElementsAre("20/3/0 connect 1 {app=live/; flashVer=WIN 10,0,2,54; developer=Tavrelon; swfUrl=p.swf; "
                            "tcUrl=rtmp://host/live/; fpad=false; capabilities=15; audioCodecs=4095; videoCodecs=255; "
                            "videoFunction=1; pageUrl=undefined; objectEncoding=0}"));
    client.say(connected);
    // Media that comes before there is a stream is dropped: "ee" is missing from `told` below, and
    // the session goes on.
    client.say(type::video, hex("ee"));
    client.say(stream_7);
    EXPECT_THAT(client.answers(), ElementsAre("20/3/0 createStream 2 null", "4/2/0 000300000000000007d0",
                                              "20/8/7 play 0 null cam1 -2 -1 false"));

    // An empty audio message is not passed on either.
    client.say(type::audio, {});
    client.say(type::audio, hex("af01"), 20);
    // Two video tags in one message. Their times are 0xfffff0 and, with the extra high byte 01,
    // 0x1000018, which lie 40 ms apart across the 24-bit limit. The first tag takes the message's
    // own time, 5000, and the second keeps its distance, 5040.
    client.say(type::aggregate, hex("09 000001 fffff0 00 000001 a1 0000000c  09 000001 000018 01 000001 a2 0000000c"),
               5000);
    EXPECT_THAT(client.told, ElementsAre("20 af01", "5000 a1", "5040 a2"));
    // A playing client accepts the call with 0 but sends nothing.
    EXPECT_EQ(client.session.send_media(false, {hex("17")}, 0), 0);
    EXPECT_THAT(client.answers(), IsEmpty());
}

TEST(client_session, publishes_on_the_stream_that_the_server_gave_it) {
    conversation client(rtmp_conn_type::publish_live);
    EXPECT_THAT(client.answers(),
                ElementsAre("20/3/0 connect 1 {app=live/; developer=Tavrelon; tcUrl=rtmp://host/live/; "
                            "audioCodecs=4095; videoFunction=255; objectEncoding=0}"));
    client.say_all({connected});
    client.say(stream_7);
    // The client sends media as soon as it has its stream, without waiting for a status that
    // answers its publish. The flag picks the type: false gives video (9), true gives audio (8).
    client.session.send_media(false, {hex("17")}, 0);
    client.session.send_media(true, {hex("af")}, 0);
    EXPECT_THAT(client.answers(), ElementsAre("4/2/0 000300000000000007d0", "20/3/7 publish 0 null cam1 live",
                                              "4/2/0 000000000007", "9/4/7 17", "8/16/7 af"));
    // A message without any payload pieces is turned down with -1.
    EXPECT_EQ(client.session.send_media(false, {}, 0), -1);
}

TEST(server_session, serves_a_player_from_connect_to_the_end_of_the_stream) {
    conversation server(rtmp_conn_type::server);
    // The slash after the app must not double in the stream's address: the open below names
    // /live/cam1. Encoding 3 is echoed in the connect answer.
    server.say(connect("live/", 3));
    server.say(create_stream);
    // Reading the answers here also empties the output, so that answered_before_open can show only
    // what the play command itself caused.
    EXPECT_THAT(server.answers(),
                ElementsAre("5/2/0 002625a0", "6/2/0 002625a002", "4/2/0 000000000000",
                            "20/3/0 _result 1 {fmsVer=FMS/3,5,1,516; developer=Tavrelon; capabilities=31; mode=1} "
                            "{level=status; code=NetConnection.Connect.Success; description=Connection succeeded.; "
                            "objectEncoding=3; data={version=3,5,1,516}}",
                            "20/3/0 onBWDone 0 null", "20/3/0 _result 4 null 1"));

    server.say(play);
    server.session.send_media(true, {byte_vector(200)}, 0);
    server.session.close_stream(2.5, 200);
    EXPECT_THAT(server.told, ElementsAre("open play url=/live/cam1"));
    EXPECT_THAT(server.answered_before_open, IsEmpty()) << "the start waits for the user to take the stream";
    EXPECT_THAT(server.answers(),
                ElementsAre("4/2/0 000000000001", "1/2/0 00001000",
                            StartsWith("20/4/1 onStatus 0 null {level=status; code=NetStream.Play.Start; "
                                       "description=Started playing cam1.; details=cam1; clientid="),
                            "18/4/1 |RtmpSampleAccess false false", "8/16/1 " + std::string(400, '0'),
                            "18/5/1 onPlayStatus {code=NetStream.Play.Complete; level=status; duration=2.5; bytes=200}",
                            "4/2/0 000100000001"));
}

TEST(server_session, takes_a_publisher_and_leaves_it_to_hang_up_after_its_farewell) {
    test_clock clock;
    conversation server(rtmp_conn_type::server, {.setup_timeout_ms = 3000});
    // Two slashes after the app collapse as one does.
    server.say_all({connect("live//"), create_stream});
    server.say(publish);
    server.say(type::video, hex("17"), 40);
    server.say({"deleteStream", 0, null, 1});
    EXPECT_THAT(server.told, ElementsAre("open publish url=/live/mp4:cam1", "40 17"));
    EXPECT_THAT(server.answered_before_open, IsEmpty());
    EXPECT_THAT(server.answers(),
                ElementsAre("4/2/0 000000000001", "1/2/0 00001000", HasSubstr("=mp4:cam1 is now published.;"),
                            HasSubstr("=Stopped recording cam1;"), HasSubstr("=cam1 is now unpublished.;")));
    EXPECT_FALSE(server.session.answered_refusal()) << "a peer that finds its connection gone reports a failure";
    // The wait for the peer to hang up is measured with setup_timeout_ms, counted from the
    // farewell: at 2999 ms the session is still there, at 3000 ms it has expired.
    clock.advance_ms(2999);
    EXPECT_FALSE(server.session.expired(tick_ms32()));
    clock.advance_ms(1);
    EXPECT_TRUE(server.session.expired(tick_ms32())) << "but it has no longer than it had to start";
}

/// Only why: a peer that first heard its stream start would take the refusal for a stream that broke.
TEST(server_session, tells_a_refused_player_or_publisher_why_before_it_hangs_up) {
    // The play case leaves out createStream, which a server tolerates, while the publish case
    // needs it. Both refusals go out on stream 1.
    for (const auto& [commands, status] :
         {std::pair{std::vector{connect(), play},
                    "20/4/1 onStatus 0 null {level=error; code=NetStream.Play.StreamNotFound; "
                    "description=cam1 is not served here.}"},
          std::pair{std::vector{connect(), create_stream, publish},
                    "20/4/1 onStatus 0 null {level=error; code=NetStream.Publish.BadName; "
                    "description=mp4:cam1 cannot be published here.}"}}) {
        conversation refusing(rtmp_conn_type::server);
        refusing.user_agrees = false;
        // Even the refused command returns going, since the session has to stay until its answer
        // has been sent.
        for (const amf_root& command : commands) EXPECT_EQ(refusing.say(command), going);
        EXPECT_FALSE(refusing.session.opened());
        EXPECT_FALSE(refusing.session.answered_refusal()) << "the answer has not gone";
        EXPECT_EQ(refusing.say(play), going) << "and what the peer says meanwhile changes nothing";
        EXPECT_EQ(refusing.say(type::video, hex("17")), going);
        // The answers to connect were taken out during the open and are checked here only for a
        // start message; that leaves the refusal alone in the output.
        EXPECT_THAT(refusing.answered_before_open, Each(Not(HasSubstr("Start"))));
        EXPECT_THAT(refusing.answers(), ElementsAre(status));
        // Turned true by the draining one line up: the refusal counts as answered once the output
        // is empty.
        EXPECT_TRUE(refusing.session.answered_refusal());
        EXPECT_EQ(refusing.told.size(), 1u) << "only the open";
    }
}

TEST(session, a_peer_has_its_time_to_start_a_stream_and_is_pinged_before_its_silence_ends_it) {
    test_clock clock;
    // Two sessions share one clock: this one says nothing after its handshake and meets the setup
    // limit, the other starts a stream and from then on meets only the idle limit.
    conversation waiting(rtmp_conn_type::server, {.setup_timeout_ms = 3000, .idle_timeout_ms = 4000});
    conversation player(rtmp_conn_type::server, {.setup_timeout_ms = 3000, .idle_timeout_ms = 4000});
    player.say_all({connect(), create_stream, play});
    clock.advance_ms(2000);
    // The call to expired() is also what queues the ping, here after 2000 ms, half the idle limit.
    // The time in it, 0xf4a10, is 1,002,000, so the test clock began at 1,000,000.
    EXPECT_FALSE(player.session.expired(tick_ms32()));
    EXPECT_THAT(player.answers(), ElementsAre("4/2/0 0006000f4a10")) << "a ping request with the time";
    clock.advance_ms(999);
    EXPECT_FALSE(waiting.session.expired(tick_ms32()));
    clock.advance_ms(1);
    EXPECT_TRUE(waiting.session.expired(tick_ms32())) << "connected, but no stream yet";

    // Arrives 3000 ms after the start. The idle limit of 4000 ms runs anew from here, so the
    // session lasts until 7000 ms.
    player.say(type::user_control, hex("0007 000f4a10"));
    clock.advance_ms(3999);
    EXPECT_FALSE(player.session.expired(tick_ms32())) << "the answer counts";
    clock.advance_ms(1);
    EXPECT_TRUE(player.session.expired(tick_ms32()));
}

/// A publisher that pauses answers a ping, so that only one that has lost its link stays quiet long enough to lose its
/// name to a newcomer.
TEST(server_session, asks_a_quiet_publisher_for_a_ping_within_a_second) {
    test_clock clock;
    conversation server(rtmp_conn_type::server);
    server.say_all({connect(), create_stream, publish});
    clock.advance_ms(rtmp_publisher_ping_ms - 1);
    EXPECT_FALSE(server.session.expired(tick_ms32()));
    EXPECT_THAT(server.answers(), IsEmpty());
    clock.advance_ms(1);
    EXPECT_FALSE(server.session.expired(tick_ms32()));
    ASSERT_THAT(server.answers(), ElementsAre(StartsWith("4/2/0 0006")));

    // Brings the silence to 100 ms short of rtmp_publisher_lost_after_ms, so the answer comes
    // while the publisher still counts as present.
    clock.advance_ms(rtmp_publisher_lost_after_ms - rtmp_publisher_ping_ms - 100);
    server.say(type::user_control, hex("0007 00000000"));
    EXPECT_EQ(server.session.quiet_ms(tick_ms32()), 0u) << "the answer counts";
}

TEST(session, a_plain_handshake_and_the_usual_setup_commands_say_nothing_in_the_log) {
    // The sessions live in the inner block, so whatever they print while being destroyed is
    // captured as well.
    testing::internal::CaptureStdout();
    {
        conversation publisher(rtmp_conn_type::server);
        publisher.say_all({connect(),
                           {"releaseStream", 2, null, "cam1"},
                           {"FCPublish", 3, null, "cam1"},
                           create_stream,
                           publish,
                           {"FCUnpublish", 5, null, "cam1"}});
        conversation player(rtmp_conn_type::server);
        player.say_all({connect(),
                        {"_checkbw", 2, null},
                        create_stream,
                        {"getStreamLength", 3, null, "cam1"},
                        {"FCSubscribe", 4, null, "cam1"},
                        play});
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(session, counts_what_the_system_holds_for_a_slow_peer_as_waiting) {
    test_clock clock;
    conversation server(rtmp_conn_type::server);
    server.say_all({connect(), create_stream, play});
    // Our own queue is empty each time, but the peer takes only 20,000 of the 100,000 bytes a second that the system
    // is given.
    for (uint32_t second = 1; second <= 6; ++second) {
        EXPECT_EQ(server.session.send_media(false, {byte_vector(100'000)}, second * 1000), 0);
        server.answers();
        // Set after the send and before detect_inet(), which is to see the grown backlog. Of each
        // 100,000 bytes 80,000 stay, so the peer takes 20,000 a second: 160,000 bits, or 156 kbps
        // at 1024 bits each.
        server.on_the_way = second * 80'000;
        clock.advance_ms(1000);
        server.session.detect_inet(tick_ms32());
    }
    EXPECT_THAT(server.told, testing::Contains(StartsWith("ctrl mbw kbps=156 ")));
}

/// What the system holds can only have grown by what has been sent since it was asked, and while that stays below
/// any level that matters, asking again would change nothing.
TEST(session, asks_the_system_for_its_backlog_only_when_the_answer_could_matter) {
    test_clock clock;
    conversation server(rtmp_conn_type::server, {.max_left_bytes = 524'288});
    server.say_all({connect(), create_stream, play});
    const auto stream_for = [&](uint32_t seconds, bool peer_reads) {
        // Only the difference is returned, so the second run does not count the questions of the
        // first.
        const size_t asked_before = server.system_asked;
        for (uint32_t frame = 0; frame < seconds * 25; ++frame) {
            EXPECT_EQ(server.session.send_media(false, {byte_vector(10'000)}, frame * 40), 0);
            server.answers();
            // Without this the system's backlog stays at its old level, as with a peer that reads
            // everything at once.
            if (!peer_reads) server.on_the_way += 10'000;
            clock.advance_ms(40);
            server.session.detect_inet(tick_ms32());
        }
        return server.system_asked - asked_before;
    };

    // 250 kB a second to a peer that takes it as it comes: about once for each rate check.
    EXPECT_LE(stream_for(10, true), 20u);
    // Once the system could hold enough to fill the queue, each message asks.
    EXPECT_GE(stream_for(4, false), 40u);
}

TEST(session, commands_out_of_turn_or_out_of_shape_end_it) {
    constexpr auto server = rtmp_conn_type::server;
    constexpr auto client = rtmp_conn_type::publish_live;
    // The expected step is that of the last command; say_all() itself insists that the ones before
    // it leave the session going. The cases tell a broken conversation (failed) from an orderly
    // end (ended) and from input that is let pass (going). For the overlong name, "/live/" and
    // 2042 letters make an address of 2048 characters.
    const struct {
        const char* what;
        rtmp_conn_type side;
        std::vector<amf_root> commands;
        rtmp_step expected;
    } cases[] = {
        {"play without createStream", server, {connect(), play}, going},
        {"unknown command", server, {{"FCPublish", 0, null}}, going},
        {"second connect", server, {connect(), connect()}, failed},
        {"connect without app", server, {{"connect", 1, amf_object({{"tcUrl", "x"}})}}, failed},
        {"unknown encoding", server, {connect("live", 1)}, failed},
        {"encoding that is no number", server, {connect("live", NAN)}, failed},
        {"publish without createStream", server, {connect(), publish}, failed},
        {"second play", server, {connect(), play, play}, failed},
        {"play after publish", server, {connect(), create_stream, publish, play}, failed},
        {"overlong name", server, {connect(), {"play", 0, null, std::string(2042, 'n')}}, failed},
        {"command without a name", server, {{1, 2}}, failed},
        {"closeStream", server, {{"closeStream"}}, ended},
        {"ctrl without sub_type", server, {ctrl("", {})}, failed},
        {"rate that is no number", server, {ctrl("mbw", {{"kbps", NAN}})}, failed},
        {"play sent to a client", client, {play}, ended},
        {"refused connect", client, {{"_error", 1}}, failed},
        {"stream id as text", client, {connected, {"_result", 2, null, "1"}}, failed},
        {"stream id out of range", client, {connected, {"_result", 2, null, 1e300}}, failed},
        {"early status", client, {status("status")}, failed},
        {"harmless status", client, {connected, stream_7, status("warning")}, going},
        {"refused publish", client, {connected, stream_7, status("error")}, failed},
    };
    for (const auto& [what, side, commands, expected] : cases) {
        // A new conversation for each case, so no state leaks from one to the next.
        EXPECT_EQ(conversation(side).say_all(commands), expected) << what;
    }
}

TEST(session, other_messages_are_checked_or_ignored) {
    // Pairs of near neighbours mark the borders: a chunk size of 0 fails but the largest 31-bit
    // one passes, and the same undecodable bytes are ignored as data (18) yet fatal as a command
    // (20). The last two are aggregates, one with another aggregate inside, one whose tag claims 9
    // bytes where a single one is given.
    const struct {
        int type;
        const char* payload;
        rtmp_step expected;
    } cases[] = {
        {1, "001000", failed},
        {1, "00000000", failed},
        {1, "7fffffff", going},
        {4, "0001 00000001", ended},
        {4, "0003 00000001", failed},
        {4, "0005 00000001", going},
        {6, "00001000", failed},
        {7, "", failed},
        {17, "00 02 000b 636c6f736553747265616d", ended},
        {18, "0b ffff", going},
        {20, "0b ffff", failed},
        {22, "16 000000 000000 00 000001 0000000b", failed},
        {22, "09 000009 000000 00 000001 a1 0000000c", failed},
    };
    for (const auto& [number, payload, expected] : cases) {
        EXPECT_EQ(conversation(rtmp_conn_type::server).say(static_cast<type>(number), hex(payload)), expected)
            << number << ": " << payload;
    }
}

TEST(session, answers_pings_and_acknowledges_each_window) {
    conversation server(rtmp_conn_type::server);
    // The four bytes of a ping come back unchanged under event 7 instead of 6.
    server.say(type::user_control, hex("0006 00003039"));
    server.say(type::set_peer_bandwidth, hex("00000c80 02"));
    EXPECT_THAT(server.answers(), ElementsAre("4/2/0 000700003039", "5/2/0 00000c80"));
    // Received bytes count from the handshake on: 3073 for that, then 18 for the ping and 17 for
    // the bandwidth message, each with its 12-byte header. These 91 make 3199, one short of the
    // window of 0xc80, or 3200.
    server.say(type::amf0_data, byte_vector(79));
    EXPECT_THAT(server.answers(), IsEmpty());
    // A bare header of 12 bytes lifts the count to 3211, or 0xc8b, which is what the
    // acknowledgement reports.
    server.say(type::amf0_data, {});
    EXPECT_THAT(server.answers(), ElementsAre("3/2/0 00000c8b"));
}

TEST(session, ends_when_a_peer_keeps_asking_and_never_reads) {
    conversation server(rtmp_conn_type::server);
    // Each ping queues an answer that nobody takes out, so the output grows each round. The
    // assertion bounds the loop: a session that let the queue grow without end would fail the test
    // instead of hanging it.
    while (server.say(type::user_control, {0, 6, 0, 0, 0, 0}) == going) {
        ASSERT_LT(server.session.output().size(), 2'000'000u);
    }
}

TEST(session, ctrl_carries_strings_out_and_brings_a_bounded_rate_in) {
    conversation server(rtmp_conn_type::server, {.min_kbps = 64, .max_kbps = 1024});
    // The developer member in connect marks the peer as one of ours; without it send_ctrl() would
    // send nothing.
    server.say_all(
        {{"connect", 1, amf_object({{"app", "live"}, {"tcUrl", "rtmp://host/live"}, {"developer", rtmp_developer}})}});
    const json_ptr params = json_decode("{a: 'x', n: 5}");
    // Only strings travel: n=5 is left out of the message without an error. A string of 4097
    // characters, by contrast, makes the whole call fail, and nothing of it is sent.
    EXPECT_EQ(server.session.send_ctrl({"ctrl", "idr", params.get()}), 0);
    json_create_string(params.get(), "long", std::string(4097, 'x'));
    EXPECT_EQ(server.session.send_ctrl({"ctrl", "idr", params.get()}), rtmp_ctrl_bad_member);
    EXPECT_THAT(server.answers(), ElementsAre("20/3/0 ctrl 0 null {sub_type=idr; data={a=x}}"));

    // The rate may come as a number or as text. 5000 is cut to 300, "200" passes as it is, and 1
    // is raised to min_kbps, 64. For other commands the empty string and the boolean are dropped
    // before the user hears of them.
    server.say_all({ctrl("mbw", {{"kbps", 5000}}), ctrl("mbw", {{"kbps", "200"}}), ctrl("mbw", {{"kbps", 1}}),
                    ctrl("seek", {{"to", "9"}, {"empty", ""}, {"flag", true}})});
    EXPECT_THAT(server.told,
                ElementsAre("ctrl mbw kbps=300", "ctrl mbw kbps=200", "ctrl mbw kbps=64", "ctrl seek to=9"));
}

/// Other software leaves the command unread, and a publisher that hangs up with input unread resets the connection,
/// which loses the end of what it sent.
TEST(session, ctrl_goes_only_to_a_peer_of_ours) {
    const json_ptr params = json_decode("{a: 'x'}");
    conversation server(rtmp_conn_type::server);
    server.say_all({connect()});
    // The result is 0 although nothing goes out, so 0 does not tell the caller that the peer got
    // the command.
    EXPECT_EQ(server.session.send_ctrl({"ctrl", "idr", params.get()}), 0);
    EXPECT_THAT(server.answers(), IsEmpty());

    conversation client(rtmp_conn_type::publish_live);
    client.say_all({connected, stream_7});
    EXPECT_EQ(client.session.send_ctrl({"ctrl", "idr", params.get()}), 0);
    EXPECT_THAT(client.answers(), IsEmpty());

    conversation ours(rtmp_conn_type::publish_live);
    // A client learns who its peer is from the answer to connect, a server from the connect
    // itself.
    ours.say_all({{"_result", 1, amf_object({{"developer", rtmp_developer}})}, stream_7});
    EXPECT_EQ(ours.session.send_ctrl({"ctrl", "idr", params.get()}), 0);
    EXPECT_THAT(ours.answers(), ElementsAre("20/3/0 ctrl 0 null {sub_type=idr; data={a=x}}"));
}

}  // namespace
}  // namespace jme::test

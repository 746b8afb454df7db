// The RTSP library on real sockets, against peers that misbehave on cue. The test's thread is the one that polls.
#include <gmock/gmock.h>

#include <atomic>
#include <set>

#include "jcore/sys/jthread.h"
#include "jcore/text/basex.h"
#include "jcore/text/numbers.h"
#include "jcore/time/tick.h"
#include "jrtsp/rtsp.h"
#include "jrtsp/rtsp_sockets.h"
#include "scripted_peer.h"
#include "support/name_server.h"

namespace jme {
namespace {

using test::hex;
using test::scripted_peer;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string video_sdp = "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:v\n";
const std::string both_sdp = video_sdp + "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/8000\na=control:a\n";
const std::string accept_sdp = "Accept: application/sdp\r\n";
const std::string content_sdp = "Content-Type: application/sdp\r\n";
// As a server the module picks its own channels: a request for 8-9 is answered with 0-1 for the
// first track set up and 2-3 for the second. As a client it takes the numbers that the server's
// reply gives, so there the same line means frames on channel 8.
const std::string over_tcp = "Transport: RTP/AVP/TCP;interleaved=8-9\r\n";
// Over TCP the server's session is plain "1", so a test can send this line without reading the
// SETUP reply. A session over UDP gets a long number instead.
const std::string in_session = "Session: 1\r\n";
// A sample is a big-endian 32-bit length followed by that many bytes: here 2, then 65 88.
const byte_vector picture = hex("00000002 6588");
// The same two bytes behind a 12-byte RTP header: version 2, then e0, which is the marker bit plus
// payload type 96 as in `video_sdp` (80 + 60 hex), sequence number 1, timestamp 0 and source 1.
const byte_vector picture_packet = hex("80e00001 00000000 00000001 6588");

// Keeps what a session reports, so that a test can look at it afterwards. Media and control
// requests share one list, in order of arrival.
struct recording_user : rtsp_session_user {
    int on_media_data(const rtsp_media_data& unit) override {
        // Units that come as raw RTP are left out, so one picture adds one entry, "000000026588",
        // however it was packed.
        if (unit.format != rtsp_format::video_rtp) heard.push_back(pack_bin2hex(unit.data));
        if (destroy_on_data) rtsp_session_destroy(*session);
        return 0;
    }
    int on_ctrl(const rtsp_ctrl_req& ctrl) override {
        heard.push_back(std::string(ctrl.method) + '(' + std::string(ctrl.params) + ')');
        return 0;
    }
    // Runs when the other end, a timeout or the module ends the session. A session that its owner
    // ends with `rtsp_session_destroy` gets no such call, and several tests rely on `closed`
    // staying false then.
    void on_close(std::string_view why) override {
        closed = true;
        reason = why;
    }

    // Filled in by the fixture: before the request handler returns for a served session, and after
    // creation for a client. It is null if the client's session could not be created.
    std::shared_ptr<rtsp_session> session;
    std::vector<std::string> heard;
    std::string reason;
    bool destroy_on_data = false;
    bool closed = false;
};

// One module, driven by the test's own thread, is the server on `port` and also the origin of
// client sessions, which go to `remote_listener` or back to `port`. Nothing moves in the module
// unless something pumps it, and the peers made here do so while they wait. They hold a pointer to
// the fixture, so they must not outlive it.
class rtsp_sessions : public testing::Test {
protected:
    static constexpr uint32_t max_counts = 4;

    // Builds the two request handlers from one lambda; `describe` tells them apart, because a
    // DESCRIBE needs an SDP from us while an ANNOUNCE brings its own.
    rtsp_sessions() {
        const auto on_req = [this](bool describe) {
            return [this, describe](const std::shared_ptr<rtsp_session>& session, std::string_view path) {
                // A null user refuses the path, which the remote end sees as a 404. Nothing is
                // added to `served`, so indexes into it count accepted sessions alone.
                if (path.starts_with("/refused")) return std::shared_ptr<recording_user>();
                served.push_back(std::make_shared<recording_user>());
                served.back()->session = session;
                // Supplying the SDP from within the handler lets the DESCRIBE be answered at once.
                // "/slow" leaves the request open until the test calls `rtsp_session_update`
                // itself.
                if (describe && path != "/slow") rtsp_session_update(*session, both_sdp);
                return served.back();
            };
        };
        mod = rtsp_mod_create({0, 0, port, max_counts, on_req(true), on_req(false)});
    }

    void pump() { rtsp_mod_wait(*mod, 1, 1); }
    // Pumps before it tests the condition, so state that one more step of the module would bring
    // about is seen in the same try.
    bool pump_until(const std::function<bool()>& condition) {
        return test::wait_until([&] { return pump(), condition(); });
    }

    // Connecting needs no pump: the listening socket's queue takes the connection, and the module
    // picks it up when the peer first waits. Another loopback address may be given to see which
    // one the server reports.
    scripted_peer connect(uint32_t ip = loopback_ip) {
        return {netx_connect_by_addr({ip, port}), [this] { pump(); }};
    }

    /// A remote client that plays the video, in its connection.
    scripted_peer player() {
        // Plays through the three requests in the order the server demands. The new session's user
        // is then `served.back()`, and its pictures arrive on channel 0.
        scripted_peer peer = connect();
        peer.ask("DESCRIBE rtsp://h/live", accept_sdp);
        peer.ask("SETUP rtsp://h/live/v", over_tcp);
        EXPECT_THAT(peer.ask("PLAY rtsp://h/live", in_session), StartsWith("RTSP/1.0 200"));
        return peer;
    }

    // The counterpart of `player`: the remote end announces the SDP and sends the media, on
    // channel 0 too, since the server assigns the numbers.
    scripted_peer recorder() {
        scripted_peer peer = connect();
        peer.ask("ANNOUNCE rtsp://h/live", content_sdp, video_sdp);
        peer.ask("SETUP rtsp://h/live/v", over_tcp);
        EXPECT_THAT(peer.ask("RECORD rtsp://h/live", in_session), StartsWith("RTSP/1.0 200"));
        return peer;
    }

    std::shared_ptr<recording_user> client(const std::string& method, const std::string& prefix, uint16_t to,
                                           const std::string& host = "127.0.0.1") {
        auto user = std::make_shared<recording_user>();
        const std::string url = prefix + host + format(":%d/live", to);
        user->session = rtsp_session_create(*mod, {.method = method, .url = url, .user = user});
        return user;
    }

    /// The remote server's end of a client session that was sent to `remote_port`.
    scripted_peer accept() {
        // Declared outside the lambda because the socket accepted on the successful try has to
        // survive it. Pumping meanwhile lets the client get as far as connecting.
        os::socket connection;
        EXPECT_TRUE(pump_until([&] { return static_cast<bool>(connection = netx_accept(remote_listener)); }));
        return {std::move(connection), [this] { pump(); }};
    }

    // Returns 0 when the sample was taken, 1 when it was dropped because the receiver lags, and -1
    // when the session has ended.
    int send_picture(const recording_user& user, byte_span sample = picture) {
        return rtsp_session_send_media_data(*user.session, sample, 0, rtsp_media::video);
    }

    // Starts 10'000 short of 2^32, so a test that moves on by 10 s or more carries a 32-bit
    // millisecond count through its wrap to 0. Timeouts must therefore work on differences, not on
    // plain comparisons of times.
    test_clock clock{(uint64_t{1} << 32) - 10'000};
    // The ports stand before the members whose initialisers use them, since members are
    // initialised in the order of declaration.
    const uint16_t port = test::free_port();
    const uint16_t remote_port = test::free_port();
    const std::string remote_url = format("rtsp://127.0.0.1:%d/live", remote_port);
    os::socket remote_listener = netx_open(os::socket_type::tcp, {loopback_ip, remote_port});
    std::vector<std::shared_ptr<recording_user>> served;
    // Declared last and so destroyed first, while the users, the listener and the clock still
    // exist for whatever closing the sessions touches.
    std::shared_ptr<rtsp_mod> mod;
};

// All the requests go down one connection, so the order of the script matters: each answer depends
// on the state that the entries before it left.
TEST_F(rtsp_sessions, the_server_refuses_bad_requests_and_stays_usable) {
    // SETUP of track v lists RTP/SAVP first and TCP second; the first is not served, so TCP is
    // chosen and gets channels 0-1. Track a then asks for 8-9 and gets 2-3.
    const struct {
        std::string line, fields, body;
        const char* answer;
    } script[] = {
        {"SETUP rtsp://h/live/v", over_tcp, "", "400 Bad Request|CSeq: 1"},
        // The path is looked up before what the player accepts.
        {"DESCRIBE rtsp://h/refused", "Accept: application/sdp, text/plain\r\n", "", "404"},
        {"ANNOUNCE rtsp://h/live", "", video_sdp, "551"},
        {"ANNOUNCE rtsp://h/live", content_sdp, "", "400"},
        {"ANNOUNCE rtsp://h/live", content_sdp, "v=0\n", "500"},
        {"DESCRIBE rtsp://h/live", accept_sdp, "", "Content-Base: rtsp://h/live/"},
        {"DESCRIBE rtsp://h/other", accept_sdp, "", "455"},
        {"ANNOUNCE rtsp://h/live", content_sdp, video_sdp, "455"},
        {"PLAY rtsp://h/live", in_session, "", "400"},
        {"SETUP rtsp://h/live/x", over_tcp, "", "400"},
        // A player lists what it takes, and gets the first of those that we serve.
        {"SETUP rtsp://h/live/a", "Transport: RTP/AVP;multicast\r\n", "", "461 Unsupported transport"},
        {"SETUP rtsp://h/live/a", "Transport: RTP/SAVP;unicast;client_port=40000-40001\r\n", "", "461"},
        {"SETUP rtsp://h/live/v",
         "Transport: RTP/SAVP;unicast;client_port=40000-40001,RTP/AVP/TCP;unicast;interleaved=0-1\r\n", "",
         "Transport: RTP/AVP/TCP;UNICAST;mode=play;interleaved=0-1;ssrc="},
        {"SETUP rtsp://h/live/a", over_tcp, "", "RTP/AVP/TCP;UNICAST;mode=play;interleaved=2-3;ssrc="},
        {"PLAY rtsp://h/live", "", "", "454"},
        {"RECORD rtsp://h/live", in_session, "", "455"},
        {"PLAY rtsp://h/live", in_session, "", "Range: npt=now-|RTP-Info: url=rtsp://h/live/v,url=rtsp://h/live/a"},
        {"PAUSE rtsp://h/live", in_session, "", "405"},
        {"CTRL rtsp://h/live", in_session, "", "400"},
        {"GET_PARAMETER rtsp://h/live", in_session, "", "200 OK|Server: JMSS/0.1"},
        {"SET_PARAMETER rtsp://h/live", in_session, "", "|Session: 1"},
        {"GET_PARAMETER rtsp://h/live", "Session: 2\r\n", "", "454"},
        {"TEARDOWN rtsp://h/live", in_session, "", "Connection: Close"},
    };
    scripted_peer peer = connect();
    for (const auto& [line, fields, body, answer] : script) {
        EXPECT_THAT(peer.ask(line, fields, body), HasSubstr(answer)) << line;
    }
    // The TEARDOWN has been answered before this, so the peer gets its reply and then the end of
    // the connection.
    EXPECT_EQ(peer.next(), "closed");
    // Of all the DESCRIBE and ANNOUNCE requests one reached a handler that accepted it. The bad
    // announcements failed before a user was made for them.
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0]->closed);
}

// An absent Accept counts as consent, and case does not matter, but a list is refused even when
// SDP is in it.
TEST_F(rtsp_sessions, describe_takes_sdp_in_any_case_or_unasked_and_refuses_a_list_once_the_path_is_known) {
    const struct {
        const char* accept;
        const char* answer;
    } cases[] = {
        {"", "Content-Type: application/sdp|Content-Base: rtsp://h/live/"},
        {"Accept: APPLICATION/SDP\r\n", "Content-Base: rtsp://h/live/"},
        {"Accept: application/sdp, text/plain\r\n", "551"},
        {"Accept: text/plain\r\n", "551"},
    };
    for (const auto& [accept, answer] : cases) {
        SCOPED_TRACE(accept);
        // A new connection for each case, because the refusal closes it. The 551 that an ANNOUNCE
        // without a content type gets, in contrast, leaves its connection usable.
        scripted_peer peer = connect();
        const std::string reply = peer.ask("DESCRIBE rtsp://h/live", accept);
        EXPECT_THAT(reply, HasSubstr(answer));
        if (reply.find("551") != std::string::npos) {
            EXPECT_EQ(peer.next(), "closed");
        }
    }
}

/// Recorders and probes ask again on the connection they have; only the stream that it serves may be set up there.
TEST_F(rtsp_sessions, a_second_describe_is_answered_for_its_own_url) {
    scripted_peer peer = connect();
    EXPECT_THAT(peer.ask("DESCRIBE rtsp://h/live", accept_sdp), HasSubstr("Content-Base: rtsp://h/live/"));
    // The path /refused would get a 404 on a fresh connection. Here it gets 455, the same as a
    // path we would serve, because the connection already belongs to /live.
    EXPECT_THAT(peer.ask("DESCRIBE rtsp://h/refused", accept_sdp), HasSubstr("455 Method Not Valid In This State"));
    EXPECT_THAT(peer.ask("DESCRIBE rtsp://h/other", accept_sdp), HasSubstr("455 Method Not Valid In This State"));
    // Another host and port with the same path still means the same stream, so this is answered.
    // It is the fourth request, hence the number.
    EXPECT_THAT(peer.ask("DESCRIBE rtsp://other-host:554/live", accept_sdp), HasSubstr("Cseq: 4|Date: "));
    // `body` reads the message last received, so it has to be looked at before the next request is
    // sent.
    EXPECT_EQ(peer.body(), both_sdp);
    EXPECT_THAT(peer.ask("SETUP rtsp://h/live/v", over_tcp), HasSubstr("interleaved=0-1"));
    EXPECT_EQ(served.size(), 1u);
}

// The answer to a DESCRIBE may be held back until the owner calls `rtsp_session_update`. Until
// then a second DESCRIBE is refused, and the late answer must still carry the number of the first.
TEST_F(rtsp_sessions, describe_is_answered_when_the_owner_has_the_sdp) {
    scripted_peer peer = connect();
    // Sent without waiting for a reply, as none comes yet; `ask` would run out of patience here.
    peer.request("DESCRIBE rtsp://h/slow", accept_sdp);
    // Answers come out of order: request 2 is turned down while request 1 is still open.
    EXPECT_THAT(peer.ask("DESCRIBE rtsp://h/slow", accept_sdp),
                HasSubstr("455 Method Not Valid In This State|CSeq: 2"));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(rtsp_session_update(*served[0]->session, video_sdp), 0);
    // The SDP of a session can be given once. A second one is rejected, and the player gets the
    // first, as the body below shows.
    EXPECT_EQ(rtsp_session_update(*served[0]->session, both_sdp), -1);
    // The match is case-sensitive: a DESCRIBE that succeeds is answered with "Cseq", refusals with
    // "CSeq".
    EXPECT_THAT(peer.next(), HasSubstr("Cseq: 1|"));
    EXPECT_EQ(peer.body(), video_sdp);

    // A source that is slow to start has the player come back, rather than wait with a slot held.
    scripted_peer early = connect();
    early.request("DESCRIBE rtsp://h/slow", accept_sdp);
    // The module must have taken the request before the clock moves, or the wait would be counted
    // from the later time and not be over.
    ASSERT_TRUE(pump_until([&] { return served.size() == 2; }));
    // One millisecond past the 3 s for which a DESCRIBE is held open.
    clock.advance_ms(3'001);
    EXPECT_EQ(early.next(), "RTSP/1.0 503 Service Unavailable|CSeq: 1|Retry-After: 2");
    EXPECT_EQ(early.next(), "closed");
}

TEST_F(rtsp_sessions, a_recorder_is_told_the_address_it_reached) {
    scripted_peer peer = connect(loopback_ip + 1);
    peer.ask("ANNOUNCE rtsp://h/live", content_sdp,
             video_sdp + "m=audio 0 RTP/AVP 0\na=control:rtsp://h/g711\n" +
                 "m=audio 0 RTP/AVP 98\na=rtpmap:98 MP4A-LATM/44100/2\na=control:rtsp://h/latm\n");
    const std::string udp = "Transport: RTP/AVP;unicast;client_port=4-5;mode=record\r\n";
    // Over UDP the session number is 8 to 19 digits long, unlike the "1" of a session inside its
    // TCP connection.
    EXPECT_THAT(
        peer.ask("SETUP rtsp://h/live/v", udp),
        ContainsRegex(
            "Session: [0-9]{8,19};timeout=30\\|.*mode=record;source=127.0.0.2;client_port=4-5;server_port=[0-9-]+$"));
    EXPECT_THAT(peer.ask("SETUP rtsp://h/g711", udp), StartsWith("RTSP/1.0 200"));
    // Sound that a recorder would take for recorded, and that we would drop, is refused instead.
    EXPECT_THAT(peer.ask("SETUP rtsp://h/latm", udp), StartsWith("RTSP/1.0 415"));
}

// Follows a client through a whole session with an awkward server: a stray reply, a base URL on
// another host, an absolute track URL, a very long session id and tracks on different transports.
TEST_F(rtsp_sessions, a_client_follows_the_servers_urls_and_keeps_the_session_alive) {
    const auto user = client("play", "rtsp://me:pw@", remote_port);
    const std::string login = "|Authorization: Basic bWU6cHc=";
    // Forty digits do not fit in a 64-bit integer, so the client has to keep the id as text and
    // send it back unchanged.
    const std::string id = "Session: " + std::string(40, '7');
    scripted_peer server = accept();
    // The login moves from the URL into the Authorization field; the request line shows the URL
    // without it.
    EXPECT_EQ(server.next(), "OPTIONS " + remote_url + " RTSP/1.0|CSeq: 1" + login);
    // No request carries the number 9, so the client must skip this reply. Taken for the answer to
    // OPTIONS, the 500 would end the session.
    server.send("RTSP/1.0 500 Stray\r\nCSeq: 9\r\n\r\n");
    server.reply("Public: DESCRIBE\r\n");
    EXPECT_EQ(server.next(), "DESCRIBE " + remote_url + " RTSP/1.0|CSeq: 2|Accept: application/sdp" + login);
    // Relative names are joined to the Content-Base and absolute ones are used as they are. Of the
    // two sound tracks the client sets up the mpeg4-generic one and passes over g711, so only two
    // SETUPs follow.
    server.reply("Content-Base: rtsp://b/x/\r\n",
                 video_sdp + "m=audio 0 RTP/AVP 0\na=control:g711\n" +
                     "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/8000\na=control:rtsp://c/a\n");
    EXPECT_THAT(server.next(), ContainsRegex("^SETUP rtsp://b/x/v RTSP/1.0\\|CSeq: 3\\|Transport: RTP/AVP;unicast;"
                                             "client_port=[0-9-]+;mode=play,RTP/AVP/TCP;unicast;mode=play;"));
    // Of the transports offered the server takes TCP, on channels of its own choice. The timeout
    // of 20 s makes the client send a keep-alive after 10 s.
    server.reply(id + ";timeout=20\r\n" + over_tcp);
    EXPECT_THAT(server.next(), StartsWith("SETUP rtsp://c/a RTSP/1.0|CSeq: 4|" + id + "|"));
    server.reply(id + "\r\nTransport: RTP/AVP;server_port=2-3\r\n");
    EXPECT_EQ(server.next(), "PLAY rtsp://b/x/ RTSP/1.0|CSeq: 5|" + id + "|Range: npt=0.000-" + login);
    server.reply();
    // Channel 8 comes from the server's SETUP reply; a client that insisted on its own proposal
    // would not recognise this frame.
    server.send_frame(8, picture_packet);
    ASSERT_TRUE(pump_until([&] { return !user->heard.empty(); }));

    EXPECT_EQ(rtsp_session_ctrl(*user->session, "idr", ""), 0);
    // A 501 to a keep-alive is an answer like any other and does not end the session.
    for (const char* status : {"200 OK", "501 Not Implemented", "200 OK"}) {
        clock.advance_ms(10'000);
        EXPECT_THAT(server.next(), ContainsRegex("^OPTIONS .*" + id));
        server.reply("", "", status);
        pump();
    }
    EXPECT_FALSE(user->closed);

    // Answered keep-alives are no stream.
    clock.advance_ms(1);
    // The last media came 3 x 10'000 ms ago, which was still tolerated; the one millisecond more
    // is too much, although each keep-alive was answered.
    EXPECT_TRUE(pump_until([&] { return user->closed; }));
}

// ANNOUNCE needs both the server's answer to OPTIONS and an SDP from the owner. Whichever arrives
// second must trigger it, and it must not go out twice.
TEST_F(rtsp_sessions, announce_goes_out_once_whichever_comes_first) {
    for (const bool sdp_first : {true, false}) {
        const auto user = client("RECORD", "trtsp://", remote_port);
        scripted_peer server = accept();
        if (sdp_first) rtsp_session_update(*user->session, video_sdp);
        EXPECT_THAT(server.next(), StartsWith("OPTIONS"));
        server.reply();
        // Waits until the client has taken the OPTIONS reply and lacks nothing but the SDP.
        // Without this the update could overtake the reply, and both rounds would test the same
        // order.
        ASSERT_TRUE(
            pump_until([&] { return rtsp_session_get_status(*user->session).pending == rtsp_pending::announce; }));
        if (!sdp_first) rtsp_session_update(*user->session, video_sdp);
        EXPECT_THAT(server.next(), ContainsRegex("^ANNOUNCE .*CSeq: 2\\|"));
        server.reply();
        // Number 3 directly after the ANNOUNCE with number 2 shows that no second one was sent.
        // The trtsp scheme leaves UDP out of the offer.
        EXPECT_THAT(server.next(), HasSubstr("CSeq: 3|Transport: RTP/AVP/TCP;interleaved=0-1;unicast;mode=record;"));
        // With TCP already refused there is no other transport to try, so the session closes.
        server.reply("", "", "461 Unsupported transport");
        EXPECT_EQ(server.next(), "closed");
        EXPECT_TRUE(user->closed);
    }
}

TEST_F(rtsp_sessions, a_client_asks_for_tcp_when_udp_is_refused_or_never_comes_and_says_goodbye) {
    // Leads the client up to its first SETUP and returns that request unanswered, so the caller's
    // next `reply` decides about the transport.
    const auto set_up = [&](scripted_peer& server) {
        EXPECT_THAT(server.next(), StartsWith("OPTIONS"));
        server.reply();
        EXPECT_THAT(server.next(), StartsWith("DESCRIBE"));
        server.reply("", video_sdp);
        return server.next();
    };
    const auto user = client("play", "rtsp://", remote_port);
    scripted_peer refusing = accept();
    EXPECT_THAT(set_up(refusing), HasSubstr("client_port="));
    // The client asks again on the same connection. That makes the TEARDOWN below number 6:
    // OPTIONS, DESCRIBE, two SETUPs and PLAY come before it.
    refusing.reply("", "", "461 Unsupported Transport");
    EXPECT_THAT(refusing.next(), HasSubstr("|Transport: RTP/AVP/TCP;interleaved=0-1;"));
    refusing.reply(in_session + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    EXPECT_THAT(refusing.next(), StartsWith("PLAY"));
    refusing.reply();
    refusing.send_frame(0, picture_packet);
    ASSERT_TRUE(pump_until([&] { return !user->heard.empty(); }));
    rtsp_session_destroy(*user->session);
    EXPECT_THAT(refusing.next(), StartsWith("TEARDOWN " + remote_url + " RTSP/1.0|CSeq: 6|Session: 1"));
    refusing.reply();
    refusing.socket.close();

    // A server that takes UDP behind a wall that does not.
    const auto walled = client("play", "rtsp://", remote_port);
    scripted_peer first = accept();
    EXPECT_THAT(set_up(first), HasSubstr("client_port="));
    first.reply(in_session + "Transport: RTP/AVP;unicast;client_port=2-3;server_port=4-5\r\n");
    EXPECT_THAT(first.next(), StartsWith("PLAY"));
    first.reply();
    // The client has to have read the PLAY reply before the clock moves, since its wait for media
    // starts there.
    ASSERT_TRUE(pump_until([&] { return rtsp_session_get_status(*walled->session).started(); }));
    pump();
    // Just over 5 s without a packet makes the client give up on UDP. It leaves politely, connects
    // anew and offers TCP at once, and its user is not told.
    clock.advance_ms(5'001);
    EXPECT_THAT(first.next(), StartsWith("TEARDOWN"));
    scripted_peer second = accept();
    EXPECT_THAT(set_up(second), HasSubstr("|Transport: RTP/AVP/TCP;interleaved=0-1;"));
    EXPECT_FALSE(walled->closed);
}

TEST_F(rtsp_sessions, a_udp_client_reports_from_its_own_port) {
    // RTP takes an even port and RTCP the odd one above it, so a free port such as 40001 is
    // rounded down to 40000. The rounded port and its neighbour may be taken, which is why both
    // sockets are checked below.
    const uint16_t server_rtp = 2 * (test::free_port() / 2);
    os::socket media = netx_open(os::socket_type::udp, {loopback_ip, server_rtp});
    os::socket reports = netx_open(os::socket_type::udp, {loopback_ip, static_cast<uint16_t>(server_rtp + 1)});
    ASSERT_TRUE(media && reports);
    const auto user = client("play", "rtsp://", remote_port);
    scripted_peer server = accept();
    server.next();
    server.reply();
    server.next();
    server.reply("", video_sdp);
    const std::string setup = server.next();
    // Skips the 12 characters of "client_port=" and reads up to the dash: "client_port=5000-5001"
    // gives 5000.
    const size_t at = setup.find("client_port=") + 12;
    const auto client_rtp = parse_unsigned<uint16_t>(setup.substr(at, setup.find('-', at) - at));
    ASSERT_TRUE(client_rtp) << setup;
    server.reply(in_session + format("Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d\r\n", *client_rtp,
                                     *client_rtp + 1, server_rtp, server_rtp + 1));
    server.next();
    server.reply();
    media.send_to(picture_packet, {loopback_ip, *client_rtp});
    ASSERT_TRUE(pump_until([&] { return !user->heard.empty(); }));

    clock.advance_ms(5'001);
    // Far larger than a report needs, so that what arrives is not cut off.
    byte_vector report(1500);
    endpoint from;
    ASSERT_TRUE(pump_until([&] { return reports.receive_from(report, from).ok(); }));
    // RTCP type 201 is a receiver report, which is what the end that takes the media sends.
    EXPECT_EQ(report[1], 201);
    // A server may match reports by the port they come from, so they must leave from the RTCP port
    // named in SETUP.
    EXPECT_EQ(from.port, *client_rtp + 1);
}

TEST_F(rtsp_sessions, a_client_tells_its_user_why_it_ended) {
    const struct {
        const char* scheme;
        // The replies answer OPTIONS, DESCRIBE, SETUP and PLAY in that order, so 1 stops at the
        // DESCRIBE and 4 gives a session that is playing.
        int replies;  ///< of 200 before the last one
        const char* last;
        const char* reason;
    } cases[] = {
        {"rtsp://", 0, "401 Unauthorized", "rtsp.unauthorized"},
        {"rtsp://", 1, "404 Not Found", "rtsp.not_found"},
        {"rtsp://", 1, "503 Service Unavailable", "rtsp.unavailable"},
        {"trtsp://", 2, "461 Unsupported Transport", "rtsp.transport.unsupported"},
        {"rtsp://", 0, "", "network.connect.failed"},
        {"rtsp://", 1, "", "network.closed"},
        {"rtsp://", 4, "", "network.timeout"},
    };
    for (const auto& [scheme, replies, last, reason] : cases) {
        const auto user = client("play", scheme, remote_port);
        scripted_peer server = accept();
        for (int replied = 0; replied < replies; ++replied) {
            server.next();
            // The second reply must carry the SDP and the third the session and transport, or the
            // client could not go on to the next request.
            server.reply(replied == 2 ? in_session + over_tcp : "", replied == 1 ? video_sdp : "");
        }
        if (*last) {
            server.next();
            server.reply("", "", last);
        } else if (replies < 4) {
            // The reason depends on how far things got: a close before the first reply counts as a
            // failed connection, one after it as a closed network.
            server.socket.close();
        } else {
            ASSERT_TRUE(pump_until([&] { return rtsp_session_get_status(*user->session).started(); }));
            // Nothing is closed here; the server just stays silent for over 30 s.
            clock.advance_ms(30'001);
        }
        EXPECT_TRUE(pump_until([&] { return user->closed; })) << last;
        EXPECT_EQ(user->reason, reason) << last;
    }
    // A refusal may show at once, so that creation yields no session, or later through `on_close`.
    // Both are accepted.
    const auto unreachable = client("play", "rtsp://", test::free_port());
    if (unreachable->session) {
        EXPECT_TRUE(pump_until([&] { return unreachable->closed; }));
        EXPECT_EQ(unreachable->reason, "network.connect.failed");
    }
}

TEST_F(rtsp_sessions, a_client_waits_for_its_server_s_address_and_ends_when_there_is_none) {
    // Knows a single name and has a deadline of 500 ms. Queries for the stalled and the dropped
    // name are held without an answer.
    const test::test_name_server names({{"camera.example", loopback_ip}}, {.deadline_ms = 500});
    const auto found = client("play", "rtsp://", remote_port, "camera.example");
    const auto unknown = client("play", "rtsp://", remote_port, "camera.invalid");
    const auto stalled = client("play", "rtsp://", remote_port, "stalled.example");
    const auto dropped = client("play", "rtsp://", remote_port, "dropped.example");
    // Creation succeeds while the address is still being looked up, so an unknown name has to be
    // reported through `on_close`.
    ASSERT_TRUE(found->session && unknown->session && stalled->session && dropped->session);

    scripted_peer server = accept();
    EXPECT_THAT(server.next(), StartsWith("OPTIONS rtsp://camera.example:"));
    EXPECT_TRUE(pump_until([&] { return unknown->closed; }));
    EXPECT_EQ(unknown->reason, "network.connect.failed");

    // Both held queries must have been sent before the clock moves, as the deadline is measured
    // from then.
    ASSERT_TRUE(pump_until([&] { return names.held() == 2; }));
    // Ends a session whose query is still open. When the deadline passes, its user must hear
    // nothing, which is checked at the end.
    rtsp_session_destroy(*dropped->session);
    // 499 ms is inside the deadline and one more reaches it, which pins the limit to exactly 500
    // ms.
    clock.advance_ms(499);
    pump();
    EXPECT_FALSE(stalled->closed);
    clock.advance_ms(1);
    EXPECT_TRUE(pump_until([&] { return stalled->closed; }));
    EXPECT_EQ(stalled->reason, "network.connect.failed");
    EXPECT_FALSE(dropped->closed);
    EXPECT_FALSE(found->closed);
}

TEST_F(rtsp_sessions, a_refused_connection_closes_the_session) {
    const auto user = client("play", "rtsp://", test::free_port());
    EXPECT_TRUE(!user->session || pump_until([&] { return user->closed; }));
}

// The client connects to the module's own port, so one module plays both ends and one pump drives
// them.
TEST_F(rtsp_sessions, ctrl_travels_from_the_receiver_to_the_sender_in_both_roles) {
    for (const bool client_sends : {false, true}) {
        const auto user = client(client_sends ? "record" : "play", "rtsp://", port);
        if (client_sends) rtsp_session_update(*user->session, video_sdp);
        ASSERT_TRUE(pump_until([&] { return rtsp_session_get_status(*user->session).started(); }));
        // Who sends depends on the role: a recording client sends to the server's user, a playing
        // one receives from it.
        const recording_user& sender = client_sends ? *user : *served.back();
        const recording_user& receiver = client_sends ? *served.back() : *user;

        // Parameters of 4090 bytes are too long for a control request and are refused at once, so
        // nothing of them reaches the sender.
        EXPECT_EQ(rtsp_session_ctrl(*receiver.session, "mbw", std::string(4090, 'x')), -1);
        // The line break inside the parameters must arrive unchanged and not be taken for the end
        // of a header line.
        EXPECT_EQ(rtsp_session_ctrl(*receiver.session, "mbw", "a=1\r\nb=2"), 0);
        EXPECT_EQ(send_picture(sender), 0);
        ASSERT_TRUE(pump_until([&] { return sender.heard.size() >= 2 && !receiver.heard.empty(); }));
        // Nobody here asked for "idr": the receiving side requests a key picture by itself, ahead
        // of the test's own control request.
        EXPECT_EQ(sender.heard[0], "idr()");
        EXPECT_EQ(sender.heard[1], "mbw(a=1\r\nb=2)");
        EXPECT_THAT(receiver.heard, ElementsAre("000000026588"));
    }
}

TEST_F(rtsp_sessions, a_recorder_that_refuses_the_probe_gets_no_ctrl_and_goes_on) {
    scripted_peer peer = recorder();
    // The first control request makes the server probe the recorder with OPTIONS, to learn whether
    // it understands such requests.
    rtsp_session_ctrl(*served[0]->session, "idr", "");
    EXPECT_THAT(peer.next(), StartsWith("OPTIONS rtsp://h/live"));
    peer.reply("", "", "501 Not Implemented");
    peer.send_frame(0, picture_packet);
    ASSERT_TRUE(pump_until([&] { return !served[0]->heard.empty(); }));
    // Must send nothing after the refusal. Otherwise the next message the peer reads would be that
    // request and not the reply to its own OPTIONS.
    rtsp_session_ctrl(*served[0]->session, "idr", "");
    EXPECT_THAT(peer.ask("OPTIONS *"), StartsWith("RTSP/1.0 200"));
}

// An HTTP tunnel is two connections joined by a cookie: requests come in base64 on the POST,
// replies and media go out on the GET.
TEST_F(rtsp_sessions, a_tunnel_pairs_only_with_its_get_and_lives_on_what_it_sends) {
    const auto half = [&](const char* method, const char* field, const char* cookie) {
        scripted_peer peer = connect();
        peer.send(format("%s /live HTTP/1.0\r\n%s: application/x-rtsp-tunnelled\r\nx-sessioncookie: %s\r\n\r\n", method,
                         field, cookie));
        return peer;
    };
    // Connected first, so it is `served[0]` and the tunnel's player becomes `served[1]`. It sends
    // nothing more after PLAY.
    scripted_peer plain = player();
    EXPECT_EQ(half("POST", "Content-Type", "").next(), "closed");
    EXPECT_EQ(half("GET", "Accept", "").next(), "closed");
    scripted_peer get = half("GET", "Accept", "c");
    // The HTTP header has to be read off before `next` is used, because RTSP messages follow it on
    // the same connection.
    EXPECT_THAT(get.http_header(), StartsWith("HTTP/1.0 200 OK"));
    EXPECT_EQ(half("POST", "Content-Type", "d").next(), "closed");

    scripted_peer post = half("POST", "Content-Type", "c");
    for (const std::string& request :
         {"DESCRIBE rtsp://h/live RTSP/1.0\r\n" + accept_sdp, "SETUP rtsp://h/live/v RTSP/1.0\r\n" + over_tcp,
          "PLAY rtsp://h/live RTSP/1.0\r\n" + in_session}) {
        // Each request is encoded and padded separately, so the decoder has to go on after padding
        // in the middle of the stream.
        post.send(*basex_encode(bytes_of(request + "CSeq: 1\r\n\r\n"), basex_pad));
        EXPECT_THAT(get.next(), StartsWith("RTSP/1.0 200"));
    }
    // The cookie is right, but its GET already has a partner.
    EXPECT_EQ(half("POST", "Content-Type", "c").next(), "closed");

    // Only what a player sends keeps it: the one that falls silent is dropped, however much is sent to it.
    for (int round = 0; round < 3; ++round) {
        clock.advance_ms(20'000);
        post.send(*basex_encode(bytes_of("GET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n" + in_session + "\r\n"),
                                basex_pad));
        EXPECT_THAT(get.next(), StartsWith("RTSP/1.0 200"));
        send_picture(*served[0]);
        send_picture(*served[1]);
        pump();
        EXPECT_EQ(get.next(), "$0");
    }
    std::string unit;
    // Pictures sent before the drop are still in the socket and have to be read before its end can
    // be seen.
    while ((unit = plain.next()) == "$0") {
    }
    EXPECT_EQ(unit, "closed");
    // Losing the POST half ends the whole session, including the GET half.
    post.socket.close();
    EXPECT_EQ(get.next(), "closed");
    EXPECT_TRUE(served[1]->closed);
}

TEST_F(rtsp_sessions, garbage_and_crowds_cost_only_their_own_connection) {
    scripted_peer good = player();
    // The length is given because the text contains zero bytes. It forms an interleaved frame on
    // channel 0 with a length of 0, from a peer that has no session.
    for (const std::string& garbage : {std::string(text_of(test::random_bytes(10'000))), std::string("$\0\0\0", 4)}) {
        scripted_peer bad = connect();
        bad.send(garbage);
        EXPECT_EQ(bad.next(), "closed");
    }
    scripted_peer unknown = connect();
    EXPECT_THAT(unknown.ask("FOO rtsp://h/live"), StartsWith("RTSP/1.0 405"));
    EXPECT_EQ(unknown.next(), "closed");
    // Together with `good`, three more players fill the `max_counts` of 4.
    std::vector<scripted_peer> crowd;
    while (crowd.size() < max_counts - 1) crowd.push_back(player());
    // A full server says so, to a few at a time; the rest find the connection closed.
    std::vector<scripted_peer> turned_away;
    while (turned_away.size() < 8) turned_away.push_back(connect());
    // Eight turned-away connections are already waiting for their request, so this one is closed
    // without a word.
    EXPECT_EQ(connect().ask("OPTIONS *"), "closed");
    for (scripted_peer& peer : turned_away) {
        EXPECT_THAT(peer.ask("DESCRIBE rtsp://h/live", accept_sdp),
                    StartsWith("RTSP/1.0 503 Service Unavailable|CSeq: 1|Retry-After: 2"));
        EXPECT_EQ(peer.next(), "closed");
    }
    // The eight have been answered and closed, so there is room again to say 503.
    EXPECT_THAT(connect().ask("OPTIONS *"), StartsWith("RTSP/1.0 503"));

    // Its audio was never set up, so the picture is the first thing to arrive.
    EXPECT_EQ(rtsp_session_send_media_data(*served[0]->session, byte_vector(20), 0, rtsp_media::audio), 0);
    send_picture(*served[0]);
    EXPECT_EQ(good.next(), "$0");
    EXPECT_EQ(good.frame().back(), picture.back());
}

/// Sound waits for the first picture while one is due, and flows without pictures that stop or never come. Each case
/// gives sound every 20 ms up to 6 s, and what it says of pictures; the first packet to arrive tells when sound began.
TEST_F(rtsp_sessions, sound_waits_for_the_first_picture_only_while_pictures_come) {
    const struct {
        const char* what;
        uint32_t skipped_until;  ///< pictures that wait for a key picture come every 40 ms up to here
        uint32_t key_at;         ///< or 0
        const char* first;       ///< track and milliseconds
    } cases[] = {
        {"no pictures", 0, 0, "$2 1000"},
        {"a key picture after others", 6000, 2000, "$0 2000"},
        {"pictures that stopped", 500, 0, "$2 1500"},
        {"no key picture", 6000, 0, "$2 4000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_peer peer = connect();
        peer.ask("DESCRIBE rtsp://h/live", accept_sdp);
        peer.ask("SETUP rtsp://h/live/v", over_tcp);
        peer.ask("SETUP rtsp://h/live/a", "Transport: RTP/AVP/TCP;interleaved=2-3\r\n" + in_session);
        ASSERT_THAT(peer.ask("PLAY rtsp://h/live", in_session), StartsWith("RTSP/1.0 200"));
        rtsp_session& session = *served.back()->session;
        // The times are timestamps handed to the session; the clock stands still, so the waits
        // tested here are measured in media time.
        for (uint32_t ms = 0; ms <= 6000; ms += 20) {
            // With `key_at` 0 the call at 0 ms is left out too. For 500 the calls run from 40 to
            // 480 ms, and sound starts about a second after the last of them.
            if (ms % 40 == 0 && ms <= c.skipped_until && ms != c.key_at) rtsp_session_skip_picture(session, ms);
            // Sent before the sound of the same moment, so that sound at 2000 ms already finds its
            // picture gone out.
            if (ms == c.key_at && ms != 0) rtsp_session_send_media_data(session, picture, ms, rtsp_media::video);
            rtsp_session_send_media_data(session, byte_vector(20), ms, rtsp_media::audio);
        }
        // Comes after sound that went on without pictures.
        rtsp_session_send_media_data(session, picture, 6020, rtsp_media::video);
        const std::string track = peer.next();
        // Ticks per millisecond: 90 for video at 90000 Hz and 8 for sound at 8000 Hz. A timestamp
        // of 8000 on "$2" therefore reads as 1000 ms.
        const uint32_t rate = track == "$0" ? 90 : 8;
        EXPECT_EQ(format("%s %u", track.c_str(), rtp_parse(peer.frame())->header.timestamp / rate), c.first);
        if (track == "$0") {
            EXPECT_EQ(peer.next(), "$2");
            // Sound from before the picture was dropped and not saved up, so the first of it
            // carries the picture's own time.
            EXPECT_EQ(rtp_parse(peer.frame())->header.timestamp / 8, 2000u);
        }
        rtsp_session_destroy(session);
    }
}

/// The log's error and warning lines.
std::vector<std::string> faults_in(const std::string& log) {
    std::vector<std::string> lines;
    // Steps over each "\r\n" by its two characters. Text after the last line end is not looked at,
    // so an unfinished line does not count.
    for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = log.substr(start, end - start);
        // The level stands at the start of a line or after a bracketed prefix, so the word
        // elsewhere in a message does not make it a fault.
        const bool fault = line.starts_with("err: ") || line.starts_with("warn: ") ||
                           line.find("] err: ") != std::string::npos || line.find("] warn: ") != std::string::npos;
        if (fault) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Log lines about bad input must not grow with the number of attempts, and one peer's flood must
// not swallow what is said of another.
TEST_F(rtsp_sessions, a_stranger_s_bad_requests_are_said_once_with_their_cause_and_hide_no_one_else_s) {
    // 17 characters and 3500 more make 3517, the size that the shortened log line has to state.
    const std::string long_path = "rtsp://h/refused/" + std::string(3500, 'a');
    const std::string kinds[] = {
        "G rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\n\r\n",
        "DESCRIBE rtsp://h/live RTSP/9\r\nCSeq: 1\r\n\r\n",
        "DESCRIBE rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: x\r\n\r\n",
        "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n" + std::string(5000, 'x') + "\r\n\r\n",
        "R" + std::string(text_of(test::random_bytes(3000))) + "\r\n\r\n",
        "DESCRIBE " + long_path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
    };
    testing::internal::CaptureStdout();
    for (int round = 0; round < 5; ++round) {
        for (const std::string& garbage : kinds) {
            scripted_peer stranger = connect();
            stranger.send(garbage);
            // Closed, or refused with 404.
            EXPECT_THAT(stranger.next(), testing::AnyOf("closed", StartsWith("RTSP/1.0 404")));
        }
    }
    // A user is refused another path beside the stranger, who goes on.
    scripted_peer stranger = connect();
    scripted_peer user = connect();
    for (int i = 0; i < 20; ++i)
        EXPECT_THAT(stranger.ask("DESCRIBE rtsp://h/refused", accept_sdp), StartsWith("RTSP/1.0 404"));
    // Its path differs from the stranger's, so its refusal must get a line of its own although
    // many like it came just before.
    EXPECT_THAT(user.ask("DESCRIBE rtsp://h/refused/mine", accept_sdp), StartsWith("RTSP/1.0 404"));
    const std::vector<std::string> faults = faults_in(testing::internal::GetCapturedStdout());

    // Each kind meets one place, which says its cause; the rest of the garbage is counted there.
    std::string all;
    for (const std::string& line : faults) {
        EXPECT_LT(line.size(), 1000u) << line;
        all += line + '\n';
    }
    // Thirty connections and over twenty further refusals may leave at most four lines.
    EXPECT_LE(faults.size(), 4u) << all;
    EXPECT_THAT(all, HasSubstr("deal with recv data meet something error: bad message (-"));
    EXPECT_THAT(all, HasSubstr("invalid method[G]"));
    EXPECT_THAT(all, HasSubstr("... (3517 bytes)]] from 127.0.0.1"));
    EXPECT_THAT(
        all,
        ContainsRegex("refuse\\(session\\[url\\[rtsp://h/refused/mine\\]\\] from 127.0.0.1, method\\[DESCRIBE\\]\\)"));
    EXPECT_THAT(all, Not(HasSubstr("http_msg")));
}

TEST_F(rtsp_sessions, a_server_s_refusal_is_said_once_with_its_status_and_hides_no_other_channel_s) {
    // One channel is refused again and again, as a page that makes it anew after each close; another is refused
    // beside it for a reason of its own.
    const auto refused = [&](const std::string& method, const std::string& path, const std::string& status) {
        auto user = std::make_shared<recording_user>();
        user->session = rtsp_session_create(*mod, {.method = method, .url = remote_url + path, .user = user});
        if (method == "record") rtsp_session_update(*user->session, video_sdp);
        scripted_peer server = accept();
        EXPECT_THAT(server.next(), StartsWith("OPTIONS"));
        server.reply("Public: OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, TEARDOWN\r\n");
        EXPECT_THAT(server.next(), StartsWith(method == "record" ? "ANNOUNCE" : "DESCRIBE"));
        server.reply("", "", status);
        EXPECT_TRUE(pump_until([&] { return user->closed; }));
        // What the channel still sends into the closed session is no fault of its own.
        if (method == "record") {
            // Sending after the close fails with -1 and must not add a line to the log.
            EXPECT_EQ(send_picture(*user), -1);
        }
    };
    testing::internal::CaptureStdout();
    for (int round = 0; round < 6; ++round) refused("play", "/a", "404 Not Found");
    refused("play", "/b", "503 Service Unavailable");
    for (int round = 0; round < 6; ++round) refused("record", "/c", "403 Forbidden");
    const std::vector<std::string> faults = faults_in(testing::internal::GetCapturedStdout());

    std::string all;
    for (const std::string& line : faults) all += line + '\n';
    // Thirteen refusals give three lines, one for each combination of channel and status.
    EXPECT_EQ(faults.size(), 3u) << all;
    EXPECT_THAT(all, HasSubstr("status[404 Not Found]")) << all;
    EXPECT_THAT(all, HasSubstr("status[503 Service Unavailable]")) << all;
    EXPECT_THAT(all, HasSubstr("status[403 Forbidden]")) << all;
}

TEST_F(rtsp_sessions, strangers_who_set_up_nothing_neither_stay_nor_keep_players_out) {
    std::vector<scripted_peer> idle;
    while (idle.size() < max_counts) {
        idle.push_back(connect());
        idle.back().request("OPTIONS *");
        // Reading the reply makes sure the module has taken this connection before the next one
        // comes, so `idle[0]` is the oldest.
        idle.back().next();
    }
    // The oldest of them makes room for a player, and the module's own clients have places of their own.
    scripted_peer good = player();
    EXPECT_EQ(idle[0].next(), "closed");
    const auto own = client("play", "rtsp://", remote_port);
    // The server's places are full at this point, with three idle connections and the player, yet
    // a client session can still be created.
    EXPECT_TRUE(own->session);

    // Takes the place of `idle[1]`, now the oldest without a session; the player is passed over.
    scripted_peer silent = connect();
    EXPECT_EQ(idle[1].next(), "closed");
    // A connection that has sent nothing at all gets 5 s. The two idle ones left have spoken and
    // may stay longer.
    clock.advance_ms(5001);
    EXPECT_EQ(silent.next(), "closed");

    // Asking for the options now and then is no stream: it gets the same time as a player to set one up.
    for (int32_t waited = 0; waited < 30'000; waited += 10'000) {
        EXPECT_THAT(good.ask("GET_PARAMETER rtsp://h/live", in_session), StartsWith("RTSP/1.0 200"));
        EXPECT_THAT(idle[2].ask("OPTIONS *"), StartsWith("RTSP/1.0 200"));
        clock.advance_ms(10'000);
        pump();
    }
    EXPECT_EQ(idle[2].next(), "closed");
    EXPECT_EQ(idle[3].next(), "closed");
    EXPECT_THAT(good.ask("OPTIONS *"), StartsWith("RTSP/1.0 200"));
    EXPECT_FALSE(served[0]->closed);
}

TEST_F(rtsp_sessions, a_udp_player_lives_on_its_reports_and_hears_ours) {
    // Rounded down to an even number for RTP; the test listens on the odd port above it, where
    // reports arrive.
    const uint16_t rtp_port = 2 * (test::free_port() / 2);
    os::socket rtcp = netx_open(os::socket_type::udp, {loopback_ip, static_cast<uint16_t>(rtp_port + 1)});
    ASSERT_TRUE(rtcp);
    scripted_peer peer = connect();
    peer.ask("DESCRIBE rtsp://h/live", accept_sdp);
    const std::string reply = peer.ask(
        "SETUP rtsp://h/live/v", format("Transport: RTP/AVP;unicast;client_port=%d-%d\r\n", rtp_port, rtp_port + 1));
    // The RTCP port is the one after the dash: "server_port=6000-6001;" gives 6001.
    const size_t ports = reply.find('-', reply.find("server_port="));
    const auto server_port = parse_unsigned<uint16_t>(reply.substr(ports + 1, reply.find(';', ports) - ports - 1));
    ASSERT_TRUE(server_port) << reply;
    EXPECT_THAT(peer.ask("PLAY rtsp://h/live", in_session), StartsWith("RTSP/1.0 200"));

    // Our report comes before the first packet, and ties the track to the wall clock.
    EXPECT_EQ(send_picture(*served[0]), 0);
    byte_vector report(1500);
    endpoint from;
    ASSERT_TRUE(pump_until([&] { return rtcp.receive_from(report, from).ok(); }));
    // Type 200 is a sender report, the kind that pairs a wall-clock time with an RTP timestamp.
    EXPECT_EQ(report[1], 200);
    EXPECT_EQ(from.port, *server_port);

    // The smallest receiver report: type c9 hex, which is 201, no report blocks and source 1.
    const byte_vector receiver_report = hex("80c90001 00000001");
    // For 80 s these datagrams are the only sign of life, with no request on the RTSP connection.
    for (int round = 0; round < 4; ++round) {
        clock.advance_ms(20'000);
        rtcp.send_to(receiver_report, {loopback_ip, *server_port});
        pump();
        pump();
    }
    EXPECT_FALSE(served[0]->closed);

    // Then it vanishes; what we send it keeps it no longer.
    for (int round = 0; round < 2 && !served[0]->closed; ++round) {
        clock.advance_ms(20'000);
        send_picture(*served[0]);
        pump();
    }
    EXPECT_TRUE(served[0]->closed);
}

TEST_F(rtsp_sessions, a_player_that_stops_reading_loses_whole_samples_and_then_its_session) {
    byte_vector sample;
    // One unit of 500'000 bytes: its header byte 65 and 499'999 zeros. It is far too big for one
    // packet and goes out in fragments.
    byte_writer(sample).be32(500'000).u8(0x65).zeros(499'999);
    // Initialised from left to right, so `slow` belongs to `served[0]` and `stuck` to `served[1]`.
    scripted_peer slow = player(), stuck = player();
    std::set<int> results;
    for (int i = 0; i < 100; ++i) {
        for (const auto& user : served) results.insert(send_picture(*user, sample));
        pump();
    }
    // A drop is said, so that the sender can go on at a key picture.
    EXPECT_THAT(results, ElementsAre(0, 1));

    // Its reply is queued behind the pictures still waiting, so the first message that is not a
    // picture marks their end.
    slow.request("OPTIONS *");
    size_t bytes = 0;
    while (slow.next() == "$0") bytes += rtp_parse(slow.frame())->payload.size() - 2;
    // A fragment starts with 2 bytes of its own, subtracted above, and the unit's header byte is
    // not repeated in it. A whole sample therefore counts 499'999 bytes, and a remainder would
    // mean that one was cut short.
    EXPECT_EQ(bytes % 499'999, 0u);
    EXPECT_LT(bytes, 3 * rtsp_connection::max_media_backlog);

    for (int i = 0; i < 100 && !served[1]->closed; ++i) {
        clock.advance_ms(10'000);
        // Sent without reading the replies: requests alone keep this player, while the other
        // neither reads nor speaks and is closed.
        slow.request("GET_PARAMETER rtsp://h/live", in_session);
        send_picture(*served[0]);
        send_picture(*served[1], sample);
        pump();
    }
    EXPECT_FALSE(served[0]->closed);
    EXPECT_TRUE(served[1]->closed);
}

TEST_F(rtsp_sessions, a_session_destroyed_in_its_callback_falls_silent) {
    scripted_peer peer = recorder();
    served[0]->destroy_on_data = true;
    peer.send_frame(0, picture_packet);
    // Both frames may be read in one go, so the session must stop between two units it already
    // holds.
    peer.send_frame(0, picture_packet);
    EXPECT_EQ(peer.next(), "closed");
    EXPECT_EQ(served[0]->heard.size(), 1u);
    // The user ended the session itself and gets no `on_close` for it.
    EXPECT_FALSE(served[0]->closed);
}

TEST_F(rtsp_sessions, handles_stay_safe_while_sessions_close_and_after_the_module) {
    for (int round = 0; round < 30; ++round) {
        scripted_peer peer = player();
        // A copy of the pointer, since the writer thread uses the user while this thread runs the
        // module.
        const auto user = served.back();
        // Declared before the thread that sets it, so it is destroyed after that thread's handle.
        std::atomic<bool> ended = false;
        const jthread writer = jthread_create([&] {
            // Sends until something other than 0 comes back, whether a drop or the end of the
            // session.
            for (int sent = 0; send_picture(*user) == 0; ++sent) {
                // In even rounds the writer itself destroys the session after `round` samples,
                // racing with the close of the socket; in odd rounds the close alone has to stop
                // it.
                if (round % 2 == 0 && sent == round) rtsp_session_destroy(*user->session);
            }
            ended = true;
        });
        peer.next();
        peer.socket.close();
        EXPECT_TRUE(pump_until([&] { return ended.load(); }));
    }
    scripted_peer peer = player();
    mod.reset();
    EXPECT_TRUE(served.back()->closed);
    // The handle outlives its module: sending reports a closed session, and destroying it again
    // does nothing harmful.
    EXPECT_EQ(send_picture(*served.back()), -1);
    rtsp_session_destroy(*served.back()->session);
}

TEST(rtp_ports, are_even_never_shared_and_reused_in_rotation) {
    // Below the ports that other tests use, and apart from another run of this one.
    const uint16_t first = 2000 + test::free_port() % 300 * 10;
    // Starts and ends on purpose at awkward ports: for 3230 the range is 3229 to 3238, which holds
    // the pairs from 3230, 3232, 3234 and 3236. Port 3238 has no partner inside.
    rtp_port_range range(first - 1, first + 8);
    std::vector<rtp_port_pair> pairs;
    while (auto pair = rtsp_rtp_get_port_pair(range)) {
        EXPECT_EQ(pair->port % 2, 0);
        // Keeping the pair holds its ports, so the next call has to find others until none are
        // left.
        pairs.push_back(std::move(*pair));
        ASSERT_LE(pairs.size(), 4u);
    }
    const uint16_t freed = pairs.at(0).port;
    // Destroying the pair gives its ports back. It is then the only free one, and the search must
    // come round to it again.
    pairs.erase(pairs.begin());
    EXPECT_EQ(rtsp_rtp_get_port_pair(range)->port, freed);
}

}  // namespace
}  // namespace jme

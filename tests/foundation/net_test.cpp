/*
 * Exercises URL splitting, name lookups, the poll set and the socket helpers against real loopback
 * sockets and, for names, a test name server. Results that arrive in the background are polled for
 * with a deadline: settled() does this for a lookup, and ready() for a poll set. Events are
 * recognised by the user values given when a socket was added, so each test picks values that tell
 * its sockets apart. UDP sockets mostly send a datagram to themselves, which makes them readable
 * without a second party. Several tests depend on the order of adding, removing and closing,
 * because the system hands out closed descriptor numbers again.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/net/netx_poll.h"
#include "jcore/net/netx_resolver.h"
#include "jcore/net/url.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "support/name_server.h"
#include "support/support.h"

namespace jme {
namespace {

using enum os::socket_type;
using os::poll_exception, os::poll_read, os::poll_write;
using testing::ElementsAre, testing::FieldsAre;

TEST(url, is_split_as_far_as_it_goes) {
    // Each expected text reads scheme|user|password|host|port|path|file. A port that is absent or
    // not wholly a number comes out as 0, so "h:80x/a" gives host "h", port 0, path "/" and file
    // "a". A query stays with the file, while everything from "#" on is cut before the path is
    // split, so the "/" in "#top/x" does not count.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"rtmp://h:1935/live/stream", "rtmp|||h|1935|/live/|stream"},
        {"rtsp://me:p:w@h/a\\b?x=1#top/x", "rtsp|me|p:w|h|0|/a\\|b?x=1"},
        {"h:80x/a", "|||h|0|/|a"},
        {"cam:0", "|||cam|0||"},
        {"rtmp://h", "rtmp|||h|0||"},
        {"FILE://C:/v/a.mp4", "FILE||||0|/C:/v/|a.mp4"},
        {"file:///tmp/a.mp4", "file||||0|/tmp/|a.mp4"},
        {"http://[2001:db8::1]:8080/a", "http|||2001:db8::1|8080|/|a"},
        {"rtsp://me:pw@[::1]/a", "rtsp|me|pw|::1|0|/|a"},
        {"http://[::1/a", "http|||[|0|/|a"},
        {"http://a.example?@b.example/", "http|||a.example|0|?@b.example/|"},
        {"http://a.example#@b.example:1/", "http|||a.example|0||"},
        {"rtmp://h:1935?x=1", "rtmp|||h|1935||?x=1"},
    };
    for (const auto& [text, expected] : cases) {
        const url_parts p = url_parse(text).value();
        // The parts are passed with a length through "%.*s", since a view into the middle of the
        // URL has no terminator of its own.
        EXPECT_EQ(format("%.*s|%.*s|%.*s|%.*s|%u|%.*s|%.*s", JME_SV(p.scheme), JME_SV(p.user), JME_SV(p.password),
                         JME_SV(p.host), p.port, JME_SV(p.path), JME_SV(p.file)),
                  expected);
    }
    EXPECT_FALSE(url_parse(""));
    // The password runs to the last "@" before the path, so "p@ss" is hidden whole, while the ":"
    // and "@" in "/a:b@c" are left alone.
    EXPECT_EQ(url_mask_password("rtsp://me:p@ss@h:554/a:b@c"), "rtsp://me:***@h:554/a:b@c");
    EXPECT_EQ(url_mask_password("rtsp://me@h:554/a"), "rtsp://me@h:554/a");
    EXPECT_EQ(url_escape("a Z/\xff"), "a%20Z%2f%ff");
}

TEST(url, hosts_have_domains) {
    EXPECT_EQ(url_host_in_domain("b.com", "http://A.B.com/"), 0);
    // "ab.com" ends in the letters "b.com", but a match has to begin at a label, so it gets -2.
    // Case is ignored, as "A.B.com" above shows.
    EXPECT_EQ(url_host_in_domain("b.com", "http://ab.com/"), -2);
    // A bare host gets -1 even though it equals the domain.
    EXPECT_EQ(url_host_in_domain("b.com", "b.com"), -1);
    // The fields grow by one label each, from the country part up to one label below the
    // registered name; the outermost "w" is dropped. A name without a country part leaves the
    // first field empty, and a dotted address is not split but stands whole in the third.
    EXPECT_THAT(url_get_domain("w.s.d.com.cn"), FieldsAre("cn", "com.cn", "d.com.cn", "s.d.com.cn"));
    EXPECT_THAT(url_get_domain("d.org"), FieldsAre("", "org", "d.org", "d.org"));
    EXPECT_THAT(url_get_domain("co.uk"), FieldsAre("uk", "co.uk", "co.uk", ""));
    EXPECT_THAT(url_get_domain("10.1.2.3"), FieldsAre("", "", "10.1.2.3", ""));
}

// The current tick is passed on every poll because a lookup is judged against its deadline at the
// time given. If the wait itself fails, the test is marked failed and the state is still returned,
// so callers compare against a real value.
netx_lookup_state settled(netx_lookup& lookup) {
    EXPECT_TRUE(test::wait_until([&] { return lookup.state(tick_ms32()) != netx_lookup_state::waiting; }));
    return lookup.state(tick_ms32());
}

TEST(resolver, answers_dotted_addresses_at_once_and_names_in_the_background) {
    const test::test_name_server names({{"cam.example", 0x0a000007}});
    const std::pair<std::string_view, std::optional<uint32_t>> dotted[] = {
        {"10.1.2.3", 0x0a010203},
        {"255.255.255.255", 0xffffffff},
        {"1.2.3", {}},
        {"1.2.3.256", {}},
        {"1.2.3.4.", {}},
        {"010.1.2.3", {}},
        {"1.2.3.4x", {}},
        {"", {}},
    };
    for (const auto& [host, ip] : dotted) EXPECT_EQ(netx_dotted_ip(host), ip) << host;

    netx_lookup address("127.0.0.1");
    // No waiting here: a dotted address has to be settled by the time the constructor returns.
    EXPECT_EQ(address.state(tick_ms32()), netx_lookup_state::found);
    EXPECT_EQ(address.ip(), loopback_ip);

    netx_lookup known("cam.example"), unknown("cam.invalid");
    EXPECT_EQ(settled(known), netx_lookup_state::found);
    EXPECT_EQ(known.ip(), 0x0a000007u);
    EXPECT_EQ(settled(unknown), netx_lookup_state::not_found);
    EXPECT_FALSE(unknown.ip());
    // The order is left open because the two names are looked up in the background and may reach
    // the server either way round.
    EXPECT_THAT(names.asked(), testing::UnorderedElementsAre("cam.example", "cam.invalid"))
        << "no thread for 127.0.0.1";
}

TEST(resolver, bounds_its_threads_and_what_waits_and_gives_up_on_a_name_server_that_never_answers) {
    test::test_name_server names({}, {.deadline_ms = 300, .max_threads = 2, .max_waiting = 3});
    const uint32_t started = tick_ms32();
    std::vector<netx_lookup> held;
    for (const char* host : {"a.example", "b.example"}) held.emplace_back(host);
    // Both threads must be stuck at the server before more lookups are made. Otherwise one of the
    // next three could be taken up by a thread instead of waiting, and the sixth would find room.
    ASSERT_TRUE(test::wait_until([&] { return names.held() == 2; }));
    std::vector<netx_lookup> waiting;
    for (const char* host : {"c.example", "d.example", "e.example"}) waiting.emplace_back(host);
    netx_lookup crowded("f.example");
    // Two running and three waiting make five, which is all the limits allow, so the sixth is
    // turned away at once instead of being queued.
    EXPECT_EQ(crowded.state(tick_ms32()), netx_lookup_state::crowded);

    for (netx_lookup& lookup : held) EXPECT_EQ(settled(lookup), netx_lookup_state::timed_out);
    // Unsigned subtraction gives the right span even if the tick counter wraps in between.
    EXPECT_GE(tick_ms32() - started, 300u);
    // The deadline also covers time spent in the queue: this lookup never got a thread and still
    // times out.
    EXPECT_EQ(settled(waiting[0]), netx_lookup_state::timed_out);

    // The threads are let go; what waited has had its time, and a lookup that was dropped is not asked for.
    waiting.clear();
    names.release();
    netx_lookup later("g.invalid");
    EXPECT_EQ(settled(later), netx_lookup_state::not_found);
    EXPECT_THAT(names.asked(), testing::UnorderedElementsAre("a.example", "b.example", "g.invalid"));
}

/// Waits until at least `least` sockets are reported at once.
std::vector<netx_event> ready(netx_poll& set, size_t room, int least = 1) {
    std::vector<netx_event> events(room);
    int counts = 0;
    // Counts are not added up over the waits: each one writes from the start of the buffer, so
    // `least` sockets must come in a single answer.
    EXPECT_TRUE(test::wait_until([&] { return (counts = netx_wait(set, events, 10)) >= least; }));
    // A failed wait gives a negative count, which would become a huge size if it were cast
    // unclamped.
    events.resize(static_cast<size_t>(std::max(counts, 0)));
    return events;
}

TEST(poll_set, refuses_what_it_cannot_do) {
    EXPECT_FALSE(netx_create(0));
    const auto set = netx_create(1);
    // The temporary set is destroyed at the end of the statement, which frees its number. The next
    // line getting the same number shows that nothing was leaked.
    EXPECT_EQ(netx_create(5000)->handle(), set->handle() + 1);
    EXPECT_EQ(netx_create(1)->handle(), set->handle() + 1);

    const os::socket a(udp), b(udp);
    // Each refusal has its own code: -1 for no socket, -4 for one already in the set, -5 for a
    // full set, and -3 and -2 for removing or changing one that is not in it.
    EXPECT_EQ(netx_ctl(*set, netx_event_add, os::no_socket), -1);
    EXPECT_EQ(netx_ctl(*set, netx_event_add, a.handle()), 0);
    EXPECT_EQ(netx_ctl(*set, netx_event_add, a.handle()), -4);
    EXPECT_EQ(netx_ctl(*set, netx_event_add, b.handle()), -5);
    EXPECT_EQ(netx_ctl(*set, netx_event_del, b.handle()), -3);
    EXPECT_EQ(netx_ctl(*set, netx_event_mod, b.handle()), -2);
    netx_event event;
    // The socket was added with no events wanted, so the wait runs out and gives 0. Having no room
    // for answers is an error instead, -1.
    EXPECT_EQ(netx_wait(*set, {&event, 1}, 1), 0);
    EXPECT_EQ(netx_wait(*set, {}, 1), -1);
}

TEST(poll_set, a_wait_gives_no_more_answers_than_it_has_room_for) {
    // The system's wait has room for one more than the caller's, for the alarm; when the alarm is not among the
    // answers, the last one must still stay out.
    const auto poller = os::poller::create();
    ASSERT_TRUE(poller);
    std::vector<os::socket> sockets;
    for (uint32_t i = 0; i < 3; ++i) {
        os::socket& socket = sockets.emplace_back(netx_open(udp, {loopback_ip, 0}));
        ASSERT_TRUE(socket.send_to(bytes_of("x"), socket.local_endpoint().value()).ok());
        ASSERT_EQ(poller->watch(socket.handle(), 0, poll_read, i), os::poller::watch_answer::watched);
    }
    std::array<os::poll_ready, 3> answers{};
    // A mark that none of the sockets uses, as their tokens are 0 to 2. All three are ready but
    // only two answers fit, so a third one written would replace it.
    answers.back().token = 99;
    EXPECT_EQ(poller->wait(std::span(answers).first(2), 1000), 2);
    EXPECT_EQ(answers.back().token, 99u) << "an answer was written past the room it was given";
    for (const os::socket& socket : sockets) poller->watch(socket.handle(), poll_read, 0, 0);
}

TEST(poll_set, busy_sockets_take_turns) {
    const auto set = netx_create(8);
    std::vector<os::socket> sockets;
    for (uintptr_t i = 0; i < 5; ++i) {
        os::socket& socket = sockets.emplace_back(netx_open(udp, {loopback_ip, 0}));
        ASSERT_TRUE(socket.send_to(bytes_of("x"), socket.local_endpoint().value()).ok());
        netx_ctl(*set, netx_event_add, socket.handle(), {poll_read, i, 100 + i});
    }
    // The sockets are never read, so all five stay ready. A wait starts one past the socket that
    // led this one: if 3 came first here, the next pair is 4 and 0, then 1 and 2.
    const uintptr_t first = (ready(*set, 5, 5).at(0).user1 + 1) % 5;
    // Five waits of two answers make ten, so each of the five sockets must come up exactly twice.
    for (uintptr_t turn = first; turn < first + 10; turn += 2) {
        EXPECT_THAT(ready(*set, 2), ElementsAre(FieldsAre(poll_read, turn % 5, 100 + turn % 5),
                                                FieldsAre(poll_read, (turn + 1) % 5, 100 + (turn + 1) % 5)));
    }
}

TEST(poll_set, a_change_reaches_a_wait_that_is_running) {
    const auto set = netx_create(1);
    const os::socket socket = netx_open(udp, {loopback_ip, 0});
    // The wait outlasts the deadline below, so that only the change can end it in time.
    std::promise<int> woken;
    std::future<int> events = woken.get_future();
    const jthread waiter = jthread_create([&] {
        netx_event event;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int count = 0;
        // A wait that ends with nothing is repeated, so an early return without events is not
        // taken for the answer.
        while ((count = netx_wait(*set, {&event, 1}, 30'000)) == 0 && std::chrono::steady_clock::now() < give_up) {
            continue;
        }
        woken.set_value(count);
    });
    // A fresh UDP socket has room to send, so it is ready as soon as the set knows of it.
    netx_ctl(*set, netx_event_add, socket.handle(), {poll_write});
    ASSERT_EQ(events.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait never saw the socket";
    EXPECT_EQ(events.get(), 1);
}

TEST(poll_set, a_socket_closed_before_it_was_removed_is_left_out_of_later_waits) {
    const auto set = netx_create(4);
    os::socket open = netx_open(udp, {loopback_ip, 0});
    os::socket watched(udp), unwatched(udp);
    netx_ctl(*set, netx_event_add, watched.handle(), {poll_read | poll_write, 1});
    const os::socket_handle closed = unwatched.handle();
    watched.close();
    unwatched.close();  // nothing may open a descriptor from here on, or it would take one of these numbers
    // The result is not checked, as a system may refuse a closed descriptor at this point. What
    // matters is that it does not disturb the waits below.
    netx_ctl(*set, netx_event_add, closed, {poll_read | poll_write, 3});
    netx_ctl(*set, netx_event_add, open.handle(), {poll_read, 2});

    ASSERT_TRUE(open.send_to(bytes_of("x"), open.local_endpoint().value()).ok());
    // Where the system tells of a closed socket, the first wait may end for it, but no later one.
    netx_event events[4];
    std::vector<uintptr_t> reported;
    for (int waits = 0; waits < 2 && reported.empty(); ++waits) {
        const int count = netx_wait(*set, events, 3'600'000);
        ASSERT_GE(count, 0);
        for (int i = 0; i < count; ++i) reported.push_back(events[i].user1);
    }
    EXPECT_THAT(reported, ElementsAre(2u));
    for (const uintptr_t gone : {1, 3}) netx_ctl(*set, netx_event_del, static_cast<os::socket_handle>(gone));
    netx_ctl(*set, netx_event_del, open.handle());
}

TEST(poll_set, reports_what_is_wanted_while_it_is_wanted_and_until_it_is_done) {
    os::socket listener = netx_open(tcp, {loopback_ip, test::free_port()}, address_reuse::yes);
    os::socket client = netx_connect_by_addr(listener.local_endpoint().value());
    os::socket server;
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(server = netx_accept(listener)); }));
    const auto set = netx_create(2);
    netx_event events[2];
    netx_ctl(*set, netx_event_add, server.handle(), {poll_read, 7});
    // The connection is open but carries no data yet, so there is nothing to read.
    EXPECT_EQ(netx_wait(*set, events, 0), 0);

    // Room to send counts only while it is asked for, as a queue that fills and empties asks.
    netx_ctl(*set, netx_event_mod, server.handle(), {poll_read | poll_write, 7});
    EXPECT_THAT(ready(*set, 1), ElementsAre(FieldsAre(poll_write, 7u, 0u)));
    netx_ctl(*set, netx_event_mod, server.handle(), {poll_read, 7});
    EXPECT_EQ(netx_wait(*set, events, 0), 0);

    // Data that is read in part stays reported, wait after wait.
    const byte_vector block(64 << 10, 'x');
    // Up to 256 KiB are sent, stopping early when the buffers are full. The three reads below take
    // only 3 KiB, so data is left over after each.
    for (int sends = 0; sends < 4 && client.send(block).ok(); ++sends) continue;
    uint8_t piece[1024];
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_THAT(ready(*set, 1), ElementsAre(FieldsAre(poll_read, 7u, 0u)));
        ASSERT_TRUE(server.receive(piece).ok());
    }
    netx_ctl(*set, netx_event_del, server.handle());
}

TEST(poll_set, watches_a_socket_anew_that_takes_the_number_of_one_removed_and_closed) {
    const auto set = netx_create(4);
    netx_event events[2];
    os::socket first = netx_open(udp, {loopback_ip, 0});
    const os::socket_handle number = first.handle();
    netx_ctl(*set, netx_event_add, number, {poll_read, 1});
    // This wait runs while the first socket is in the set, so that anything the set keeps about
    // the number exists before it is removed.
    EXPECT_EQ(netx_wait(*set, events, 0), 0);
    netx_ctl(*set, netx_event_del, number);
    first.close();

    // The lowest free number is the one just closed; nothing else in this test opens a descriptor.
    os::socket second = netx_open(udp, {loopback_ip, 0});
    // The rest proves nothing unless the number really was taken again. The user value 2 then
    // shows that the new entry is reported and not the old one, which had 1.
    ASSERT_EQ(second.handle(), number);
    netx_ctl(*set, netx_event_add, number, {poll_read, 2});
    ASSERT_TRUE(second.send_to(bytes_of("x"), second.local_endpoint().value()).ok());
    EXPECT_THAT(ready(*set, 1), ElementsAre(FieldsAre(poll_read, 2u, 0u)));
    netx_ctl(*set, netx_event_del, number);
}

TEST(poll_set, sockets_come_and_go_while_another_thread_waits) {
    // Each round's socket is ready at once, and is removed and closed while the other thread may be waiting on it; its
    // number is taken by the next round's. The waiting thread ends when the steady socket is reported.
    const auto set = netx_create(4);
    os::socket steady = netx_open(udp, {loopback_ip, 0});
    std::atomic<bool> done{false};
    // Not guarded by a lock: only the waiting thread writes it, and this thread reads it after the
    // join.
    std::vector<uintptr_t> reported;
    jthread waiter = jthread_create([&] {
        netx_event events[4];
        for (bool steady_seen = false; !steady_seen;) {
            const int count = netx_wait(*set, events, 30'000);
            for (int i = 0; i < count; ++i) {
                reported.push_back(events[i].user1);
                steady_seen |= done && events[i].user1 == 1'000;
            }
        }
    });
    constexpr uintptr_t rounds = 300;
    for (uintptr_t round = 1; round <= rounds; ++round) {
        os::socket churn = netx_open(udp, {loopback_ip, 0});
        ASSERT_TRUE(churn.send_to(bytes_of("x"), churn.local_endpoint().value()).ok());
        netx_ctl(*set, netx_event_add, churn.handle(), {poll_read | poll_write, round});
        netx_ctl(*set, netx_event_mod, churn.handle(), {poll_read, round});
        // Removal comes before closing, so the set no longer holds the number when the next
        // round's socket takes it.
        netx_ctl(*set, netx_event_del, churn.handle());
        churn.close();
    }
    // Set before the steady socket is added, so the first report of that socket already ends the
    // waiting thread's loop.
    done = true;
    netx_ctl(*set, netx_event_add, steady.handle(), {poll_read, 1'000});
    ASSERT_TRUE(steady.send_to(bytes_of("x"), steady.local_endpoint().value()).ok());
    waiter.join();
    EXPECT_EQ(reported.back(), 1'000u);
    // The rounds use 1 to 300 and the steady socket 1000, so any other value would come from a
    // mixed-up or stale entry.
    EXPECT_TRUE(std::ranges::all_of(reported, [](uintptr_t id) { return id == 1'000 || (id >= 1 && id <= rounds); }));
    netx_ctl(*set, netx_event_del, steady.handle());
}

TEST(sockets, a_connection_carries_data_and_ends) {
    os::socket listener = netx_open(tcp, {loopback_ip, test::free_port()}, address_reuse::yes);
    os::io_status status{};
    // Nobody has connected yet: the accept must return at once and say so, not block or report a
    // failure.
    EXPECT_FALSE(netx_accept(listener, nullptr, &status));
    EXPECT_EQ(status, os::io_status::would_block);

    const auto set = netx_create(2);
    const endpoint address = listener.local_endpoint().value();
    netx_lookup localhost("localhost");
    ASSERT_TRUE(test::wait_until([&] { return localhost.state(tick_ms32()) != netx_lookup_state::waiting; }));
    os::socket client = netx_connect_by_addr({localhost.ip().value(), address.port});
    netx_ctl(*set, netx_event_add, client.handle(), {poll_write | poll_exception});
    netx_ctl(*set, netx_event_add, listener.handle(), {poll_read});
    // Both must be ready in one wait: the client because its connection is made, the listener
    // because that connection is waiting. The accept below can then be tried just once.
    ready(*set, 2, 2);
    endpoint peer;
    os::socket server = netx_accept(listener, &peer);
    EXPECT_EQ(netx_sock_text(server), endpoint_text(address) + "<->127.0.0.1:" + std::to_string(peer.port));
    EXPECT_EQ(netx_set_keepalive(server, 30'000, 0), 0);

    const byte_span pieces[] = {bytes_of("he"), bytes_of("llo")};
    EXPECT_EQ(server.send_pieces(pieces).size, 5u);
    server.close();
    netx_ctl(*set, netx_event_mod, client.handle(), {poll_read | poll_exception});
    uint8_t buffer[16];
    // The five bytes come before the end of the stream. Both are reported as readable, and only
    // the receive tells them apart.
    for (const os::io_status expected : {os::io_status::ok, os::io_status::closed}) {
        EXPECT_EQ(ready(*set, 1).at(0).events, poll_read);
        EXPECT_EQ(client.receive(buffer).status, expected);
    }
    // The first sends may still succeed, since the reset comes back only after data has reached
    // the closed side.
    EXPECT_TRUE(test::wait_until([&] { return client.send(buffer).status == os::io_status::reset; }));
}

TEST(sockets, count_what_the_system_holds_for_a_peer_that_does_not_read) {
    os::socket listener = netx_open(tcp, {loopback_ip, test::free_port()}, address_reuse::yes);
    os::socket client = netx_connect_by_addr(listener.local_endpoint().value());
    os::socket server;
    ASSERT_TRUE(test::wait_until([&] { return static_cast<bool>(server = netx_accept(listener)); }));
    EXPECT_EQ(server.unsent_bytes(), 0u);
    const byte_vector block(64 << 10);
#ifdef _WIN32
    // Windows tells nobody what it holds: its share is kept small instead.
    EXPECT_TRUE(server.bound_unseen_backlog());
    EXPECT_TRUE(server.send(block).ok());
    EXPECT_EQ(server.unsent_bytes(), 0u);
#else
    // The client never reads, so sends succeed until the buffers on both sides are full; the 16
    // MiB cap ends the loop on a system that keeps taking more.
    size_t sent = 0;
    while (sent < (16u << 20) && server.send(block).ok()) sent += block.size();
    EXPECT_GT(server.unsent_bytes(), block.size()) << "of " << sent << " bytes, none read";
#endif
}

TEST(sockets, a_server_takes_no_more_than_its_share_of_the_descriptors) {
    EXPECT_EQ(netx_connection_share(1024, 1024), (1024 - netx_reserved_descriptors) / netx_servers);
    EXPECT_EQ(netx_connection_share(100, 1024), 100u);
    // Half of 64 leaves 32 to be shared out, of which one server gets 16. Even a limit of 1 yields
    // one connection rather than none, and without a known limit the wish is granted as it stands.
    EXPECT_EQ(netx_connection_share(1024, 64), 16u) << "a small limit keeps half for the process";
    EXPECT_EQ(netx_connection_share(1024, 1), 1u);
    EXPECT_EQ(netx_connection_share(5000, std::nullopt), 5000u);
}

TEST(sockets, a_refused_connect_is_an_exception_only) {
    const auto set = netx_create(1);
    os::socket client = netx_connect_by_addr({loopback_ip, test::free_port()});
    netx_ctl(*set, netx_event_add, client.handle(), {poll_read | poll_write | poll_exception});
    // All three events are wanted, yet a failed connect must not also look readable or writable,
    // or a caller could take it for an open connection.
    EXPECT_EQ(ready(*set, 1).at(0).events, poll_exception);
    EXPECT_NE(client.take_error(), 0);
}

TEST(sockets, a_udp_port_has_one_owner_and_the_host_has_an_address) {
    const endpoint address{any_ip, test::free_port()};
    const os::socket owner = netx_open(udp, address);
    EXPECT_TRUE(owner);
    // Address reuse is not asked for, so the second bind fails and the socket comes back empty.
    EXPECT_FALSE(netx_open(udp, address));
    // Binding to the address shows that it belongs to this host, as the system normally refuses a
    // foreign one.
    EXPECT_TRUE(netx_open(udp, {netx_get_local_ip().value(), 0}));
}

}  // namespace
}  // namespace jme

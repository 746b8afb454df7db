// The two bandwidth estimators: their rules on made-up samples, and their effect on a narrow path.
#include "jp2pex/p2pex_bw.h"
#include "jutp/utp_bw.h"
#include "transport_fixture.h"

namespace jme::test {
namespace {

using testing::HasSubstr;

struct fake_tunnel final : estimator_host {
    uint64_t tick_ms() const override { return us / 1000; }
    uint64_t now_us() const override { return us; }
    uint32_t committed_kbps() const override { return committed; }
    uint32_t queue_age_ms(bool /*urgent*/) const override { return age_ms; }
    queue_speeds speeds() override { return {1, 2, 3, 4}; }
    std::string describe() const override { return {}; }
    void on_bandwidth(uint32_t kbps) override { notices.push_back(kbps); }

    uint64_t us = 1'000'000'000;
    uint32_t committed = 0;
    uint32_t age_ms = 0;
    std::vector<uint32_t> notices;
};

class p2pex_estimator : public testing::Test {
protected:
    /// One message every 10 ms, at 100 bytes a millisecond unless told otherwise.
    void stream(uint64_t ms, uint32_t delay_ms, uint32_t bytes = 1000) {
        for (; ms > 0; ms -= 10) {
            bw.on_message_queued(bytes);
            bw.on_fragment_sent(bytes, false);
            bw.on_fragment_acked(bytes, delay_ms, true);
            tunnel.us += 10'000;
        }
    }

    fake_tunnel tunnel;
    p2pex_bw bw{tunnel};
};

TEST_F(p2pex_estimator, rises_after_five_calm_seconds) {
    stream(5000, 40);
    EXPECT_THAT(tunnel.notices, IsEmpty());
    stream(10, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(937)) << "120 bytes a millisecond";
    EXPECT_EQ(bw.resend_timeout_ms(), 2010U);
    EXPECT_EQ(bw.status(),
              "valid_bandwidth = 937kbps\nenque_bandwidth = 781kbps\ndeque_bandwidth = 781kbps\n"
              "uniform_send_speed = 3906kbps\naverage_delay = 40ms\nmax_delay = 40ms\nmin_delay = 40ms\n"
              "lose_rate = 0%\ninc_fast_counts = 1\ninc_slow_counts = 0\ndec_fast_counts = 0\n"
              "average_dec_slow_counts = 0\nsingle_dec_slow_counts = 0\nnotify_counts = 1\n"
              "urgent_send_speed = 1kbps\nurgent_recv_speed = 2kbps\nnormal_send_speed = 3kbps\n"
              "normal_recv_speed = 4kbps");
}

TEST_F(p2pex_estimator, starts_at_what_gets_through_where_a_queue_grows_from_the_first) {
    stream(2500, 40);
    stream(2510, 300);
    EXPECT_THAT(tunnel.notices, ElementsAre(781));
}

TEST_F(p2pex_estimator, rises_by_half_as_much_after_a_message_that_waited_a_little) {
    stream(4900, 40);
    stream(100, 160);
    stream(10, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(859)) << "a tenth above 781 kbps, not a fifth";
}

TEST_F(p2pex_estimator, rises_each_second_and_by_more_while_the_path_stays_calm) {
    // A source that sends what it is given, in messages every 10 ms.
    const auto follow = [&](uint64_t ms, uint32_t delay_ms) {
        for (; ms > 0; ms -= 10) {
            const uint32_t kbps = tunnel.notices.empty() ? 300 : tunnel.notices.back();
            const auto bytes = kbps * 16 / 125 * 10;
            bw.on_message_queued(bytes);
            bw.on_fragment_sent(bytes, false);
            bw.on_fragment_acked(bytes, delay_ms, true);
            tunnel.us += 10'000;
        }
    };
    follow(5010, 40);
    ASSERT_EQ(tunnel.notices.size(), 1U);
    follow(5000, 40);
    EXPECT_GT(tunnel.notices.back(), 10 * 300U) << "within five more seconds";
    // A delay that grows stops the rise.
    const size_t notices = tunnel.notices.size();
    follow(3000, 250);
    EXPECT_EQ(tunnel.notices.size(), notices);
}

TEST_F(p2pex_estimator, falls_to_nine_tenths_of_what_gets_through_when_delays_grow) {
    stream(5010, 40);
    stream(2900, 300);
    EXPECT_EQ(tunnel.notices.size(), 1U) << "an average needs three seconds";
    stream(200, 300);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 703));
    stream(3000, 600);
    EXPECT_THAT(bw.status(), HasSubstr("average_dec_slow_counts = 1\nsingle_dec_slow_counts = 1"));
}

TEST_F(p2pex_estimator, halves_at_once_for_a_stuck_queue_then_pauses_and_climbs_back_to_what_got_through) {
    stream(5010, 40);
    tunnel.age_ms = 1010;
    stream(2990, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468));
    tunnel.age_ms = 0;
    stream(1020, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781)) << "a second after the pause";
    stream(4980, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781)) << "no further for five seconds";
    stream(20, 40);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781, 859)) << "then a tenth more";
}

TEST_F(p2pex_estimator, withdraws_a_probe_that_builds_a_queue_and_climbs_only_to_what_a_wider_path_carries) {
    stream(5010, 40);
    tunnel.age_ms = 1010;
    stream(2990, 40);
    tunnel.age_ms = 0;
    stream(6020, 40);
    ASSERT_THAT(tunnel.notices, ElementsAre(937, 468, 781, 859));
    stream(1000, 300);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781, 859, 781)) << "back to what the path carried";
    // The path has widened: 120 bytes a millisecond get through, and the estimate climbs to that. There it stays for
    // five calm seconds, as what got through shows no more of the path, and then probes on by a tenth.
    stream(10000, 40, 1200);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781, 859, 781, 929, 937));
    stream(4000, 40, 1200);
    EXPECT_EQ(tunnel.notices.size(), 7U);
    stream(1000, 40, 1200);
    EXPECT_THAT(tunnel.notices, ElementsAre(937, 468, 781, 859, 781, 929, 937, 1031));
}

TEST_F(p2pex_estimator, paces_a_third_above_its_peak_or_what_the_links_need) {
    const auto bytes_in_100_ms = [&] {
        tunnel.us += 100'000;
        uint32_t bytes = 0;
        for (; bw.may_send(); bytes += 100) bw.on_fragment_sent(100, false);
        return bytes;
    };
    EXPECT_NEAR(bytes_in_100_ms(), 50'000, 100);
    tunnel.committed = 7813;  // 1,000 bytes a millisecond
    for (int i = 0; i < 11; ++i) bytes_in_100_ms();
    EXPECT_NEAR(bytes_in_100_ms(), 130'000, 100);
}

class utp_estimator : public testing::Test {
protected:
    /// A hundred datagrams of two sizes over a path of `path_kbps`, each `lose_every`th of them lost.
    void one_second(size_t small, int lose_every = 0) {
        for (int i = 1; i <= 100; ++i) {
            const size_t size = i % 2 == 0 ? large : small;
            seq = utp_numbers.after(seq);
            tunnel.us += interval_us;
            bw.on_datagram_sent(seq, size, static_cast<uint32_t>(size + 50) / 2);
            const uint64_t waited = queue_us + (size == large ? large_queue_us : 0);
            const uint64_t arrival = tunnel.us + 77'000'000 + (size + 50) * 1'000'000 / (path_kbps * 128) + waited;
            bw.on_arrival(seq, lose_every != 0 && i % lose_every == 0 ? 0 : arrival & short_tick_mask);
        }
    }

    /// The pace, as the status text shows it.
    unsigned long max_send_kbps() const {
        const std::string status = bw.status();
        const size_t shown = status.find("max_send_speed = ");
        EXPECT_NE(shown, std::string::npos) << status;
        return shown == std::string::npos ? 0 : std::stoul(status.substr(shown + 17));
    }

    /// The slowest hop's speed in kbps after one second behind the queue that the settings give, and after each of
    /// three more once it has cleared, in which no datagram is longer than 400 bytes.
    std::vector<unsigned long> hop_speeds_as_a_queue_clears() {
        std::vector<unsigned long> speeds;
        const auto shown = [&] {
            const std::string status = bw.status();
            speeds.push_back(std::stoul(status.substr(status.find("bw_ph = ") + 8)));
        };
        one_second(100);
        shown();
        queue_us = 0;
        large_queue_us = 0;
        large = 400;
        for (int i = 0; i < 3; ++i) {
            one_second(100);
            shown();
        }
        return speeds;
    }

    static inline log_module module{"test"};
    const log_target log{module, "utp"};
    fake_tunnel tunnel;
    utp_bw bw{tunnel, log, {}};
    uint16_t seq = initial_msg_seq;
    uint64_t path_kbps = 2048;
    size_t large = 1230;
    uint64_t interval_us = 10'001;  ///< between datagrams: 558 kbps at the first sizes
    uint64_t queue_us = 0;          ///< what each datagram waits for others at the narrowest hop
    uint64_t large_queue_us = 0;    ///< what the large ones wait on top of that
};

TEST_F(utp_estimator, rounds_to_the_ladder) {
    const std::pair<double, double> table[] = {
        {0.03, 0.032768}, {0.02, 0.016384}, {0.004, 0.008192}, {500, 134.217728}};
    for (const auto& [rate, rung] : table) EXPECT_DOUBLE_EQ(utp_bw::ladder(rate), rung);
}

TEST_F(utp_estimator, assumes_512_kbps_until_sizes_differ_by_500_bytes) {
    for (int i = 0; i < 3; ++i) one_second(731);
    EXPECT_EQ(bw.status(),
              "urgent_send_speed = 1kbps\nurgent_recv_speed = 2kbps\nnormal_send_speed = 3kbps\n"
              "normal_recv_speed = 4kbps\nbw_ph = 0kbps\nbw_valid = 512kbps\nbw_notify = 512kbps\n"
              "send_speed = 801kbps\nmax_send_speed = 1463kbps\nlose = 0.000000");
    one_second(730);
    EXPECT_THAT(tunnel.notices, ElementsAre(512, testing::AllOf(testing::Ge(1020), testing::Le(1024))));
    EXPECT_THAT(bw.status(), HasSubstr("bw_ph = 2048kbps"));
}

TEST_F(utp_estimator, reports_at_most_twice_what_a_slow_stream_got_through) {
    // 70 kbps reach the peer over a 2,048 kbps hop: the path may be a token bucket behind a fast link.
    interval_us = 80'000;
    one_second(100);
    const std::string status = bw.status();
    EXPECT_THAT(status, HasSubstr("bw_ph = 2048kbps"));
    EXPECT_LE(std::stoul(status.substr(status.find("bw_valid = ") + 11)), 2 * 70U);
}

TEST_F(utp_estimator, paces_no_faster_than_a_path_that_lies_below_its_rung) {
    path_kbps = 400;
    interval_us = 20'001;
    for (int i = 0; i < 4; ++i) one_second(100);
    EXPECT_THAT(bw.status(), HasSubstr("bw_ph = 512kbps"));
    EXPECT_LE(tunnel.notices.back(), 400U);
    EXPECT_LE(max_send_kbps(), 400U);
}

TEST_F(utp_estimator, falls_below_what_arrives_while_a_queue_stands_holds_beside_one_not_its_own_and_rises_when_calm) {
    for (int i = 0; i < 4; ++i) one_second(100);
    ASSERT_THAT(tunnel.notices.back(), testing::Ge(1020U));
    // 558 kbps reach the peer, half of them user bytes; the pace falls to 70% of that.
    constexpr double paced = 0.7 * 558;
    const size_t before = tunnel.notices.size();
    const auto near = [](double kbps) { return testing::AllOf(testing::Ge(kbps - 5), testing::Le(kbps + 5)); };
    const auto cuts = [&] {
        return std::vector(tunnel.notices.begin() + static_cast<ptrdiff_t>(before), tunnel.notices.end());
    };
    // A queue that drains in the second second needs no deeper cut; one that stands in the third does.
    queue_us = 200'000;
    one_second(100);
    queue_us = 150'000;
    one_second(100);
    EXPECT_THAT(cuts(), ElementsAre(near(0.8 * paced / 2)));
    one_second(100);
    EXPECT_THAT(cuts(), ElementsAre(near(0.8 * paced / 2), near(0.6 * paced / 2)));
    // A queue that stands through two cuts is not ours, as a download's beside us: the pace holds what it still gives.
    for (int i = 0; i < 5; ++i) one_second(100);
    EXPECT_THAT(cuts(), ElementsAre(near(0.8 * paced / 2), near(0.6 * paced / 2)));
    EXPECT_NEAR(max_send_kbps(), paced, 5);

    // The path has drained, but our own messages still wait: the estimate leaves them room, and the pace lifts all the
    // same, by 8 kbps more each second up to 24, as any other stream's through that queue does.
    queue_us = 0;
    tunnel.age_ms = 600;
    const size_t cut = tunnel.notices.size();
    one_second(100);
    EXPECT_NEAR(max_send_kbps(), paced + 8, 2);
    EXPECT_EQ(tunnel.notices.size(), cut);
    tunnel.age_ms = 0;
    one_second(100);
    EXPECT_NEAR(max_send_kbps(), paced + 8 + 16, 2);
    EXPECT_THAT(tunnel.notices.back(), near((paced + 8 + 16) / 2));
    one_second(100);
    EXPECT_NEAR(max_send_kbps(), paced + 8 + 16 + 24, 2);
    one_second(100);
    EXPECT_NEAR(max_send_kbps(), paced + 8 + 16 + 24 + 24, 2);
}

TEST_F(utp_estimator, cuts_deeper_at_a_draining_queue_while_its_own_messages_wait) {
    for (int i = 0; i < 4; ++i) one_second(100);
    const size_t before = tunnel.notices.size();
    queue_us = 200'000;
    one_second(100);
    // The queue drains, but half a second of ours waits behind it.
    queue_us = 150'000;
    tunnel.age_ms = 600;
    one_second(100);
    constexpr double paced = 0.7 * 558;
    const auto near = [](double kbps) { return testing::AllOf(testing::Ge(kbps - 5), testing::Le(kbps + 5)); };
    EXPECT_THAT(std::vector(tunnel.notices.begin() + static_cast<ptrdiff_t>(before), tunnel.notices.end()),
                ElementsAre(near(0.8 * paced / 2), near(0.6 * paced / 2)));
}

TEST_F(utp_estimator, cuts_below_what_arrives_at_a_queue_that_overflows_unseen_and_learns_a_path_that_loses_at_random) {
    // A stream that began behind another's full queue: every datagram waits as long as the first did, so its delays
    // never show the queue, and from the fifth second on the queue drops a third of them.
    queue_us = 240'000;
    for (int i = 0; i < 4; ++i) one_second(100);
    ASSERT_GT(max_send_kbps(), 1000U);
    one_second(100, 3);
    // 558 kbps were sent and two thirds of them arrived: the pace falls to 70% of that.
    EXPECT_NEAR(max_send_kbps(), 0.7 * 558 * 2 / 3, 5);
    // A path that goes on losing a third at random, however slowly the stream sends, is soon taken for what it is, and
    // the pace rises again.
    for (int i = 0; i < 30; ++i) one_second(100, 3);
    EXPECT_GT(max_send_kbps(), 558U);
}

TEST_F(utp_estimator, takes_no_cut_from_the_few_losses_of_a_quiet_second) {
    for (int i = 0; i < 4; ++i) one_second(100);
    // Sound alone for a while, 19 datagrams a second, of which the path happens to lose a third: too few to tell a
    // queue that overflows from chance.
    const size_t before = tunnel.notices.size();
    for (int second = 0; second < 3; ++second) {
        for (int i = 1; i <= 19; ++i) {
            seq = utp_numbers.after(seq);
            tunnel.us += 1'000'000 / 19;
            bw.on_datagram_sent(seq, 100, 50);
            const uint64_t arrival = tunnel.us + 77'000'000 + 150 * 1'000'000 / (path_kbps * 128);
            bw.on_arrival(seq, i % 3 == 0 ? 0 : arrival & short_tick_mask);
        }
    }
    // The estimate follows what the fewer datagrams got through, but no queue cut it to a few kbps.
    ASSERT_GT(tunnel.notices.size(), before);
    EXPECT_GT(tunnel.notices.back(), 300U);
}

TEST_F(utp_estimator, takes_no_hop_speed_from_delays_that_a_queue_coming_and_going_stretched) {
    // A tunnel that begins behind another stream's queue: every other datagram waits 240 ms, and the larger ones
    // never less than 120, which alone would make the 2,048 kbps path look like 64.
    for (int i = 1; i <= 100; ++i) {
        const size_t size = i % 2 == 0 ? 1230 : 100;
        const uint64_t waited = i % 4 < 2 ? 240'000 : i % 2 == 0 ? 120'000 : 0;
        seq = utp_numbers.after(seq);
        tunnel.us += 10'001;
        bw.on_datagram_sent(seq, size, static_cast<uint32_t>(size + 50) / 2);
        const uint64_t arrival = tunnel.us + 77'000'000 + (size + 50) * 1'000'000 / (path_kbps * 128) + waited;
        bw.on_arrival(seq, arrival & short_tick_mask);
    }
    EXPECT_THAT(bw.status(), HasSubstr("bw_ph = 0kbps"));
    one_second(100);
    EXPECT_THAT(bw.status(), HasSubstr("bw_ph = 2048kbps"));
}

TEST_F(utp_estimator, takes_no_hop_speed_from_a_slow_stream_whose_queue_comes_and_goes) {
    // Too little reaches the peer to refute the line that a passing queue bends: every other pair of datagrams waits
    // 240 ms, and the larger ones never less than 20, which would make the 2,048 kbps path look like 256 as the second
    // closes, until later seconds show it too steep.
    for (int i = 1; i <= 26; ++i) {
        const size_t size = i % 2 == 0 ? 1230 : 100;
        const uint64_t waited = i % 4 < 2 ? 240'000 : i % 2 == 0 ? 20'000 : 0;
        seq = utp_numbers.after(seq);
        tunnel.us += 40'000;
        bw.on_datagram_sent(seq, size, static_cast<uint32_t>(size + 50) / 2);
        const uint64_t arrival = tunnel.us + 77'000'000 + (size + 50) * 1'000'000 / (path_kbps * 128) + waited;
        bw.on_arrival(seq, arrival & short_tick_mask);
    }
    bw.on_datagram_sent(utp_numbers.after(seq), 100, 75);
    EXPECT_THAT(bw.status(), HasSubstr("bw_ph = 0kbps"));
}

TEST_F(utp_estimator, never_takes_the_slowest_hop_for_slower_than_what_reached_the_peer) {
    // Behind another stream's queue the large datagrams of a second all waited 200 ms longer than the small ones, a
    // line of 45 kbps; yet 558 kbps reached the peer. Held at 64, the stream would never again send a datagram long
    // enough to show the mistake; the hop's speed stays unknown instead.
    large_queue_us = 200'000;
    EXPECT_THAT(hop_speeds_as_a_queue_clears(), ElementsAre(0, 0, 0, 0));
}

TEST_F(utp_estimator, forgets_a_line_that_a_standing_queue_bent_once_the_path_shows_clear) {
    // A slow stream behind another's standing queue, in which its large datagrams waited 35 ms longer: a line of
    // 230 kbps, of which 140 reached the peer. Once the queue has cleared, the stream sends only small datagrams, and
    // the line would hold it at 256 for two minutes.
    interval_us = 40'000;
    queue_us = 200'000;
    large_queue_us = 35'000;
    EXPECT_THAT(hop_speeds_as_a_queue_clears(), ElementsAre(256, 0, 0, 0));
}

TEST_F(utp_estimator, forgets_a_line_that_later_shorter_datagrams_show_far_too_steep) {
    // A slow stream whose large datagrams alone met another's queue, 60 ms of it: a line of 140 kbps, of which as much
    // reached the peer. Held at 128, it sends small pictures beside its sound, whose lengths lie 300 bytes apart and
    // show the 2,048 kbps hop for what it is.
    interval_us = 40'000;
    large_queue_us = 60'000;
    EXPECT_THAT(hop_speeds_as_a_queue_clears(), ElementsAre(128, 0, 0, 0));
}

TEST_F(utp_estimator, takes_the_hop_speed_only_from_lengths_that_met_the_same_queue) {
    // A tunnel that begins behind another stream's standing queue, which clears while it sends only small pictures:
    // its small datagrams then take 200 ms less than its large ones ever did, which would make the 2,048 kbps path look
    // like 64 and hold the stream there. Nor is the line of the first second trusted once the later ones show that a
    // queue stood in it, so the speed is unknown again.
    queue_us = 200'000;
    EXPECT_THAT(hop_speeds_as_a_queue_clears(), ElementsAre(2048, 0, 0, 0));
}

TEST_F(utp_estimator, counts_each_second_of_the_hop_speed_once_when_the_speed_changes) {
    // Lines of 2,048 kbps, then of 1,500, then two minutes of datagrams of one length. When the faster lines leave the
    // two minutes, the speed falls to the slower one's rung for a second; had the second in which it changed been
    // counted twice, the slower line would have left with the faster ones.
    one_second(100);
    path_kbps = 1500;
    one_second(100);
    one_second(100);
    std::vector<unsigned long> speeds;
    for (int i = 0; i < 125; ++i) {
        one_second(large);
        const std::string status = bw.status();
        const unsigned long speed = std::stoul(status.substr(status.find("bw_ph = ") + 8));
        if (speeds.empty() || speeds.back() != speed) speeds.push_back(speed);
    }
    EXPECT_THAT(speeds, ElementsAre(2048, 1024, 0));
}

TEST_F(utp_estimator, counts_the_gaps_that_others_traffic_opens_between_our_datagrams) {
    // Every fourth datagram leaves the narrow hop 5 ms later than it could have, behind somebody else's: a queue too
    // short to stand, yet the path carried less for us than the hop's speed says.
    for (int second = 0; second < 6; ++second) {
        for (int i = 1; i <= 100; ++i) {
            const size_t size = i % 2 == 0 ? large : 100;
            seq = utp_numbers.after(seq);
            tunnel.us += interval_us;
            bw.on_datagram_sent(seq, size, static_cast<uint32_t>(size + 50) / 2);
            const uint64_t waited = i % 4 < 2 ? 5'000 : 0;
            const uint64_t arrival = tunnel.us + 77'000'000 + (size + 50) * 1'000'000 / (path_kbps * 128) + waited;
            bw.on_arrival(seq, arrival & short_tick_mask);
        }
    }
    const std::string status = bw.status();
    EXPECT_THAT(status, HasSubstr("bw_ph = 2048kbps"));
    EXPECT_THAT(std::stoul(status.substr(status.find("bw_valid = ") + 11)),
                testing::AllOf(testing::Ge(600), testing::Le(800)))
        << "the hop's half, as user bytes are, would be 1,024";
}

TEST_F(utp_estimator, counts_only_what_arrives_under_heavy_loss_and_across_the_clock_wrap) {
    for (int i = 0; i < 300; ++i) one_second(30, 3);
    // 68% of 531 kbps arrive, half of them user bytes.
    EXPECT_THAT(bw.status(), HasSubstr("bw_valid = 180kbps"));
}

TEST_F(utp_estimator, paces_within_each_second_unless_it_has_seen_no_user_bytes) {
    bw.on_datagram_sent(9001, 1230, 0);
    tunnel.us += 19'000;
    EXPECT_FALSE(bw.may_send());
    tunnel.us += 1000;
    EXPECT_TRUE(bw.may_send());
    tunnel.us += 980'001;
    bw.on_datagram_sent(9002, 1230, 0);
    EXPECT_TRUE(bw.may_send());
}

TEST_F(utp_estimator, reports_the_top_speed_for_its_own_node) {
    bw.on_loopback();
    EXPECT_THAT(tunnel.notices, ElementsAre(1'048'576));
}

TEST_F(utp_estimator, traces_up_to_the_line_limit) {
    const temp_dir scratch;
    utp_bw traced(tunnel, log, {.enabled = true, .file = scratch / "trace", .line_limit = 2});
    traced.on_datagram_sent(9001, 8, 0);
    traced.on_arrival(9001, 5);
    traced.on_datagram_sent(9002, 8, 0);
    EXPECT_EQ(read_file(scratch / "trace"), "1,   9001,   58,    194693632\r2,   9001,   5, 0\r");
}

class estimate : public on_both_transports {};
INSTANTIATE_ON_BOTH_TRANSPORTS(estimate);

TEST_P(estimate, settles_near_a_bottleneck) {
    add_server();
    recorded_node& sender = add({.p2pid = "a", .send_uniform = true}, {.ip = public_ip(2)});
    link_end& video = sender.dial({.min_kbps = 64, .max_kbps = 8192});
    link_end& audio = sender.dial({.urgent = true});

    // Sends sound, and 25 pictures a second at the link's share as an encoder would. Gives the mean share.
    const auto encode_for = [&](int seconds) {
        uint64_t sum = 0;
        for (int picture = 0; picture < 25 * seconds; ++picture) {
            const uint32_t kbps = video.shares.empty() ? 300 : video.shares.back();
            link_send(*audio.link, byte_vector(100));
            link_send(*video.link, byte_vector(kbps * 128 / 25));
            internet.run_for(40);
            sum += kbps;
        }
        return static_cast<double>(sum) / (25 * seconds);
    };
    for (const uint32_t bottleneck : {1024, 256}) {
        internet.path = {.delay_ms = 25, .uplink_kbps = bottleneck};
        encode_for(130);  // jutp remembers a faster path for two minutes
        // What waited for the narrower path drains first; then the share stays below the path, with sound beside it.
        encode_for(10);
        EXPECT_NEAR(encode_for(30), 0.75 * bottleneck, 0.2 * bottleneck);
    }
}

TEST_P(estimate, leaves_room_to_drain_a_burst) {
    add_server();
    recorded_node& sender = add({.p2pid = "a", .send_uniform = true}, {.ip = public_ip(2)});
    link_end& video = sender.dial({.min_kbps = 64, .max_kbps = 8192});
    internet.path = {.delay_ms = 25, .uplink_kbps = 512, .queue_ms = 60'000};
    const auto encode = [&](int pictures) {
        for (int picture = 0; picture < pictures; ++picture) {
            const uint32_t kbps = video.shares.empty() ? 300 : video.shares.back();
            link_send(*video.link, byte_vector(kbps * 128 / 25));
            internet.run_for(40);
        }
    };
    encode(25 * 150);
    // A second's worth at once, as a key picture after a scene change may be.
    link_send(*video.link, byte_vector(512 * 128));
    int pictures = 0;
    for (; pictures < 25 * 60 && link_get_counters(*video.link).queued_bytes > 32 * 1024; ++pictures) encode(1);
    EXPECT_LT(pictures, 25 * 15);
}

class p2pex_path : public testing::Test, public simulation {
protected:
    p2pex_path() : simulation(jp2pex_transport) {}
};

TEST_F(p2pex_path, is_used_again_after_it_narrows_and_after_it_widens) {
    add_server();
    recorded_node& sender = add({.p2pid = "a", .send_uniform = true}, {.ip = public_ip(2)});
    link_end& video = sender.dial({.min_kbps = 64, .max_kbps = 8192});
    link_end& audio = sender.dial({.urgent = true});
    // Each second's mean share, and the most that waited for an acknowledgement, of 25 pictures a second with sound.
    struct second {
        uint32_t share_kbps;
        uint64_t queued_bytes;
    };
    const auto encode_for = [&](int seconds) {
        std::vector<second> seconds_seen;
        for (int s = 0; s < seconds; ++s) {
            second& now = seconds_seen.emplace_back(second{0, 0});
            for (int picture = 0; picture < 25; ++picture) {
                const uint32_t kbps = video.shares.empty() ? 300 : video.shares.back();
                link_send(*audio.link, byte_vector(7));
                link_send(*video.link, byte_vector(kbps * 128 / 25));
                internet.run_for(40);
                now.share_kbps += kbps / 25;
                now.queued_bytes = std::max(now.queued_bytes, link_get_counters(*video.link).queued_bytes);
            }
        }
        return seconds_seen;
    };
    const auto mean_share = [](std::span<const second> seconds) {
        double sum = 0;
        for (const second& s : seconds) sum += s.share_kbps;
        return sum / static_cast<double>(seconds.size());
    };
    internet.path = {.delay_ms = 1, .uplink_kbps = 1200, .queue_ms = 250};
    encode_for(40);

    // What waited for the narrower path drains first. Then most of the path is used, and what waits stays below what
    // it carries in a second.
    internet.path.uplink_kbps = 400;
    const std::vector<second> narrow = encode_for(60);
    EXPECT_GE(mean_share(std::span(narrow).subspan(20)), 0.7 * 400);
    for (size_t s = 20; s < narrow.size(); ++s) EXPECT_LT(narrow[s].queued_bytes, 400 * 128) << s;

    internet.path.uplink_kbps = 1200;
    const std::vector<second> wide = encode_for(60);
    EXPECT_GE(mean_share(std::span(wide).subspan(45)), 0.6 * 1200);
}

}  // namespace
}  // namespace jme::test

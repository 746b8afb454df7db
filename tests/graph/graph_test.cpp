// Factories, channels, links and samples: the order of their events, and what happens when a callback interferes.
#include <condition_variable>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <random>
#include <thread>

#include "graph_fixture.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jmedia/plugin.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using lines = std::vector<std::string>;

/// A producer class "a" and a consumer class "b" whose events, and the module's, are traced. The event that is traced
/// as `trigger` gets `reaction`, by default a refusal.
class traced : public leak_checked {
protected:
    traced() {
        graph_.add_class({"a", "", "pack:video/*,audio/*", listener("class")});
        graph_.add_class(
            {"b", "pack:video/*,audio/*", "", listener("class"),
             [hear = listener("class")](auto& channel, auto&, auto&, auto& event) { return hear(channel, event); }});
    }

    media_channel_on_event listener(const char* who) {
        return [this, who](media_channel& channel, const ctx_event& event) {
            trace_.push_back(format("%s %s %s", who, channel.channel_class().name().c_str(), event.describe().c_str()));
            if (trace_.back() != trigger_) return 0;
            trigger_.clear();
            return reaction_(channel, event);
        };
    }

    lines take_trace() { return std::exchange(trace_, {}); }

    static lines link_events(const std::string& sub) {
        return {"module a link." + sub + "[istream->ostream]", "module b link." + sub + "[ostream->istream]",
                "class a link." + sub + "[istream->ostream]", "class b link." + sub + "[ostream->istream]"};
    }

    static lines concatenated(std::initializer_list<lines> parts) {
        lines all;
        for (const lines& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    static int write(media_ostream& ostream) {
        return media_sample_write(ostream, *media_sample_create(ostream.type(), payload), nullptr);
    }

    lines trace_;
    std::string trigger_;
    media_channel_on_event reaction_ = [](auto&, auto&) { return 7; };
    test_graph graph_{{}, {.on_event = listener("module")}};
};

TEST_F(traced, a_whole_life_sends_its_events_in_order) {
    const auto a = graph_.create("a", "name=n\nchannel.data=0x20\nchannel.ctl.data=9");
    const auto b = graph_.create("b", "name=n");
    EXPECT_THAT(take_trace(), ElementsAre("module a create.[->channel]", "class a create.[->channel]",
                                          "module b create.[->channel]", "class b create.[->channel]"));
    EXPECT_EQ(std::pair(a->data.load(), a->ctl_data.load()), std::pair(intptr_t{32}, intptr_t{9}));

    EXPECT_FALSE(media_ostream_create(*a, {"text", "plain"}, nullptr, nullptr));
    const auto out = media_ostream_create(*a, h264, nullptr, nullptr);
    EXPECT_EQ(take_trace(), concatenated({{"module a create.[->ostream]", "class a create.[->ostream]"},
                                          link_events("check"),
                                          link_events("linked")}));

    write(*out);
    write(*out);
    EXPECT_THAT(take_trace(),
                ElementsAre("module b link.active[ostream->istream]", "class b write.sample[ostream->istream]",
                            "class b write.sample[ostream->istream]"));
    EXPECT_EQ(b->input().sample_bytes, 6u);

    trigger_ = "class a ctrl.idr[->ostream]";
    EXPECT_EQ(media_channel_ctrl(*a, "idr", out.get(), nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(media_channel_ctrl(*a, "idr", b.get(), nullptr, nullptr, nullptr), -1);
    EXPECT_THAT(take_trace(), ElementsAre("module a ctrl.idr[->ostream]", "class a ctrl.idr[->ostream]"));

    EXPECT_EQ(media_channel_destroy(*a, nullptr), 0);
    EXPECT_EQ(take_trace(), concatenated({{"module a destroy.[->ostream]", "class a destroy.[->ostream]"},
                                          link_events("unlinked"),
                                          {"module a destroy.[->channel]", "class a destroy.[->channel]"}}));

    EXPECT_EQ(write(*out), -1);
    EXPECT_EQ(media_channel_destroy(*a, nullptr), -1);
    EXPECT_EQ(media_ostream_destroy(*out, nullptr), -1);
    EXPECT_EQ(send_ctrl(*a, "idr"), -1);
    EXPECT_FALSE(media_ostream_create(*a, h264, nullptr, nullptr));
    EXPECT_THAT(take_trace(), IsEmpty());

    // The input stream has stayed, and is used again without a second "active".
    write(*media_ostream_create(*graph_.create("a", "name=n"), h264, nullptr, nullptr));
    ASSERT_EQ(b->istreams().size(), 1u);
    EXPECT_EQ(b->istreams()[0]->traffic().samples, 3u);
    EXPECT_EQ(graph_.events("b", "link.active").size(), 1u);
}

TEST_F(traced, a_refused_channel_is_destroyed_but_a_refused_stream_is_only_not_offered) {
    trigger_ = "module a create.[->channel]";
    EXPECT_FALSE(graph_.create("a"));
    EXPECT_THAT(take_trace(), ElementsAre("module a create.[->channel]", "module a destroy.[->channel]",
                                          "class a destroy.[->channel]"));

    const auto a = graph_.create("a", "name=n");
    const auto b = graph_.create("b", "name=n");
    for (const auto& [who, in_group] : {std::pair("module", 0u), {"class", 1u}}) {
        trigger_ = std::string(who) + " a create.[->ostream]";
        EXPECT_TRUE(media_ostream_create(*a, h264, nullptr, nullptr));
        EXPECT_THAT(b->istreams(), IsEmpty());
        EXPECT_EQ(media_name_get(graph_.module(), "n")->ostreams.size(), in_group);
    }

    trigger_ = "class a create.[->channel]";
    reaction_ = [](auto&, auto&) -> int { throw std::bad_alloc(); };
    EXPECT_FALSE(graph_.create("a"));
}

TEST_F(traced, each_refusal_of_a_link_has_its_code_and_only_a_check_prevents_it) {
    const auto out = media_ostream_create(*graph_.create("a"), h264, nullptr, nullptr);
    const auto b = graph_.create("b");
    const auto in = media_istream_create(*b, {"video", "*"}, nullptr, nullptr);
    const lines steps = concatenated({link_events("check"), link_events("linked")});
    const int codes[] = {-1, -2, -1, -2, -3, -4, -5, -6};
    for (size_t step = 0; step < steps.size(); ++step) {
        take_trace();
        trigger_ = steps[step];
        EXPECT_EQ(media_stream_link(*out, *in, nullptr), codes[step]);
        EXPECT_EQ(take_trace(), lines(steps.begin(), steps.begin() + step + 1));
        EXPECT_EQ(media_stream_unlink(*out, *in, nullptr), step < 4 ? -1 : 0);
    }

    EXPECT_EQ(media_stream_link(*out, *media_istream_create(*b, pcm, nullptr, nullptr), nullptr), -3);
    test_graph other;
    EXPECT_EQ(media_stream_link(test_source(other, "", h264).ostream(), *in, nullptr), -1);
    EXPECT_EQ(media_stream_link(*out, *in, nullptr), 0);
    EXPECT_EQ(media_stream_link(*out, *in, nullptr), -2);
}

TEST_F(traced, an_explicit_link_that_would_close_a_loop_is_refused) {
    std::map<const media_channel*, media_ref<media_ostream>> output_of;
    int relayed = 0;
    graph_.add_class(
        {"relay", "pack:video/*", "pack:video/*", {}, [&](auto& channel, auto&, auto& sample, auto& event) {
             ++relayed;
             return media_sample_write(*output_of.at(&channel), sample, &event);
         }});
    std::vector<media_ref<media_istream>> inputs;
    for (int i = 0; i < 3; ++i) {
        const auto relay = graph_.create("relay");
        output_of[relay.get()] = media_ostream_create(*relay, h264, nullptr, nullptr);
        inputs.push_back(media_istream_create(*relay, h264, nullptr, nullptr));
    }
    const auto output = [&](size_t i) -> media_ostream& { return *output_of.at(&inputs[i]->channel()); };
    ASSERT_EQ(media_stream_link(output(0), *inputs[1], nullptr), 0);
    ASSERT_EQ(media_stream_link(output(1), *inputs[2], nullptr), 0);
    EXPECT_EQ(media_stream_link(output(2), *inputs[0], nullptr), -2);

    EXPECT_EQ(media_sample_write(output(0), *media_sample_create(output(0).type(), payload), nullptr), 0);
    EXPECT_EQ(relayed, 2);
}

TEST_F(traced, either_channel_may_be_destroyed_inside_any_callback) {
    const auto live = [&](const std::function<void(media_channel&, media_channel&)>& arm) {
        const auto a = graph_.create("a", "name=n");
        const auto b = graph_.create("b", "name=n");
        take_trace();
        arm(*a, *b);
        if (const auto out = media_ostream_create(*a, h264, nullptr, nullptr)) write(*out);
        for (const auto& channel : {b, a}) {
            if (channel->alive()) media_channel_destroy(*channel, nullptr);
        }
        return take_trace();
    };
    for (const std::string& step : live([](auto&, auto&) {})) {
        for (const bool producer : {true, false}) {
            const lines trace = live([&](media_channel& a, media_channel& b) {
                trigger_ = step;
                reaction_ = [victim = producer ? &a : &b](auto&, const ctx_event& event) {
                    if (victim->alive()) media_channel_destroy(*victim, &event);
                    return 0;
                };
            });
            EXPECT_EQ(std::ranges::count(trace, "class a destroy.[->channel]"), 1) << step;
            EXPECT_EQ(std::ranges::count(trace, "class b destroy.[->channel]"), 1) << step;
            EXPECT_EQ(media_kind_census(media_kind::channel).live, 0) << step;
        }
    }
}

TEST_F(traced, of_two_links_that_race_for_an_input_stream_the_loser_leaves_it_alone) {
    const auto a = graph_.create("a", "name=n");
    const auto b = graph_.create("b", "name=n");
    media_ref<media_ostream> winner;
    trigger_ = "class b link.check[ostream->istream]";
    reaction_ = [&](auto&, const ctx_event& event) {
        winner = media_ostream_create(*a, h264, nullptr, &event);
        return 0;
    };
    const auto loser = media_ostream_create(*a, h264, nullptr, nullptr);
    EXPECT_THAT(loser->istreams(), IsEmpty());
    EXPECT_EQ(winner->istreams().size(), 1u);
    EXPECT_EQ(b->istreams(), winner->istreams());
}

TEST_F(traced, a_write_serves_each_remaining_receiver_once_and_returns_the_last_result) {
    const auto out = media_ostream_create(*graph_.create("a", "name=n"), h264, nullptr, nullptr);
    std::vector<media_ref<media_channel>> receivers;
    for (int i = 0; i < 4; ++i) receivers.push_back(graph_.create("b", "name=n"));
    trigger_ = "class b write.sample[ostream->istream]";
    reaction_ = [&](media_channel& first, const ctx_event& event) {
        media_channel_destroy(first, &event);
        media_stream_unlink(*out, *receivers[2]->istreams()[0], &event);
        return 7;
    };
    EXPECT_EQ(write(*out), 0);
    std::vector<uint64_t> received;
    for (const auto& receiver : receivers) received.push_back(receiver->input().samples);
    EXPECT_THAT(received, ElementsAre(1, 1, 0, 1));

    trigger_ = "class b write.sample[->istream]";
    reaction_ = [](auto&, auto&) { return 7; };
    EXPECT_EQ(media_sample_write_directly(*receivers[2]->istreams()[0], *media_sample_create(out->type(), 1), nullptr),
              7);
    EXPECT_EQ(out->traffic().samples, 1u);
}

// A plug-in's thread that writes as its channel closes, or as the one it feeds closes, is told so, and nothing is said.
TEST_F(traced, a_write_that_meets_a_channels_close_is_refused_without_a_word) {
    for (const bool directly : {false, true}) {
        SCOPED_TRACE(directly ? "the receiver's channel closed" : "the writer's channel closed");
        const auto a = graph_.create("a", "name=n");
        const auto out = media_ostream_create(*a, h264, nullptr, nullptr);
        const auto b = graph_.create("b", "name=n");
        ASSERT_EQ(b->istreams().size(), 1u);
        const media_ref<media_istream> in = b->istreams()[0];
        media_channel_destroy(directly ? *b : *a, nullptr);
        const auto sample = media_sample_create(out->type(), payload);
        testing::internal::CaptureStdout();
        const int result =
            directly ? media_sample_write_directly(*in, *sample, nullptr) : media_sample_write(*out, *sample, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, media_write_refused);
        media_channel_destroy(directly ? *a : *b, nullptr);
    }
    take_trace();
}

class media : public leak_checked {};

std::string dump(test_graph& graph, media_dump_options options = {}) {
    std::string text(options.size != 0 ? options.size : 1 << 16, '?');
    options.buffer = text.data();
    options.size = text.size();
    text.resize(media_dump(graph.module(), options));
    EXPECT_EQ(text.size(), std::strlen(text.c_str()));
    return text;
}

TEST_F(media, a_new_channel_takes_the_newest_video_and_audio_of_the_name_that_the_module_gave_it) {
    const auto give_name = [](media_channel& channel, const ctx_event& event) {
        if (event.name == "create" && channel.src == "path") media_params_set(channel.params, "name", "n");
        return 0;
    };
    test_graph graph({}, {.on_event = give_name});
    const test_source old_video(graph, "name=n", h264), audio(graph, "name=n", pcm), video(graph, "name=n", h264);
    const test_source stranger(graph, "name=m", h264);
    const test_sink sink(graph, "src=path");
    const test_source later(graph, "name=n", {"video", "flv1"}), same_again(graph, "name=n", h264);

    std::vector<media_ostream*> linked;
    for (const auto& istream : sink.channel().istreams()) linked.push_back(istream->ostream().get());
    EXPECT_THAT(linked, ElementsAre(&video.ostream(), &audio.ostream(), &later.ostream()));
}

TEST_F(media, receivers_share_one_sample_which_keeps_the_format_of_its_write) {
    test_graph graph;
    const test_source source(graph, "name=n", {"video", "yuv/420p", 3});
    const test_sink first(graph, "name=n"), second(graph, "name=n");
    const auto sample = media_sample_create(source.ostream().type(), 5);
    EXPECT_EQ(sample->flags, 0x14);
    EXPECT_THAT(byte_span(sample->data().data() + 5, 8), testing::Each(0));

    media_ostream_set_format(source.ostream(), hex("01"));
    media_sample_write(source.ostream(), *sample, nullptr);
    media_ostream_set_format(source.ostream(), hex("02 02"));
    EXPECT_EQ(media_ostream_set_format(source.ostream(), hex("03 03 03 03")), -1);
    source.write(payload);

    EXPECT_EQ(first.samples(), second.samples());
    EXPECT_EQ(first.samples().at(0).get(), sample.get());
    EXPECT_EQ(first.samples().at(0)->type().format, hex("01"));
    EXPECT_EQ(first.samples().at(1)->type().format, hex("02 02"));
    for (const int64_t size : {0L, -1L, 1L << 32}) EXPECT_FALSE(media_sample_create(source.ostream().type(), size));
}

TEST_F(media, what_waited_for_the_event_lock_does_not_run_after_destroy) {
    test_graph graph;
    const test_source source(graph, "name=n", h264);
    const test_sink sink(graph, "name=n");
    source.write(payload);
    std::future<int> call, write;
    const auto hold_the_lock = [&](const ctx_event&) {
        const int32_t uses = sink.channel().use_count();
        call = std::async([&] {
            return media_channel_call(
                sink.channel(), [](auto&) { return 5; }, nullptr);
        });
        write = std::async([&] { return source.write(payload); });
        EXPECT_TRUE(
            wait_until([&] { return sink.channel().use_count() > uses && sink.channel().input().samples == 2; }));
        return media_channel_destroy(sink.channel(), nullptr);
    };
    EXPECT_EQ(media_channel_call(sink.channel(), hold_the_lock, nullptr), 0);
    EXPECT_EQ(call.get(), -1);
    EXPECT_EQ(write.get(), 0);
    EXPECT_EQ(sink.samples().size(), 1u);
}

TEST_F(media, a_creation_that_hangs_is_swept_by_the_next_one) {
    test_clock clock;
    test_graph graph;
    std::latch hanging(1), released(1);
    graph.add_class({"slow", "", "", [&](auto&, const ctx_event& event) {
                         if (event.name != "create") return 0;
                         const media_event_gap gap(event);
                         hanging.count_down();
                         released.wait();
                         return 0;
                     }});
    graph.add_class({"quick"});
    auto slow = std::async([&] { return graph.create("slow"); });
    hanging.wait();

    clock.advance_ms(10000);
    const auto unlinked = graph.create("quick");
    EXPECT_THAT(graph.events("slow", "destroy"), IsEmpty());
    clock.advance_ms(10001);
    graph.create("quick");
    released.count_down();
    EXPECT_FALSE(slow.get());
    EXPECT_TRUE(unlinked->alive());
    EXPECT_THAT(dump(graph, {{"--type", "module"}}), HasSubstr("counts[3],idle_counts[1]"));
}

TEST_F(media, the_transform_search_takes_the_first_chain_that_fits) {
    test_graph graph;
    graph.add_class({"outer", "io.function:video/a", "pack:video/c"});
    graph.add_class({"any_to_b", "pack:video/*", "pack:audio/x,video/b"});
    graph.add_class({"b_to_c", "pack:video/b", "pack:video/c"});
    graph.add_class({"a_to_c", "pack:video/a", "pack:video/c"});
    const auto chain = [&](const char* to, size_t steps) {
        std::string text;
        for (const auto& step :
             media_search_transform(graph.module(), media_type({"video", "a"}), media_type({"video", to}), steps)) {
            text += step.channel_class->name() + '>' + step.output->sub + ' ';
        }
        return text;
    };
    EXPECT_EQ(chain("c", 8), "any_to_b>b b_to_c>c ");
    EXPECT_EQ(chain("c", 1), "a_to_c>c ");
    EXPECT_EQ(chain("a", 8), "");
    EXPECT_TRUE(media_search_channel_class(graph.module(), nullptr, "b_to_c"));
    EXPECT_FALSE(media_search_channel_class(graph.module(), nullptr, "B_to_c"));
}

TEST_F(media, the_transform_search_tries_a_dead_end_once_however_it_comes_there) {
    test_graph graph;
    for (int i = 0; i < 12; ++i) graph.add_class({format("any_to_b%d", i), "pack:video/*", "pack:video/b"});
    graph.add_class({"b_to_c", "pack:video/b", "pack:video/c"});
    const auto chain = [&](const char* to, size_t steps) {
        std::string text;
        for (const auto& step :
             media_search_transform(graph.module(), media_type({"video", "a"}), media_type({"video", to}), steps)) {
            text += step.channel_class->name() + ' ';
        }
        return text;
    };
    EXPECT_EQ(chain("d", 12), "") << "12! orders of the same converters";
    EXPECT_EQ(chain("c", 3), "any_to_b0 any_to_b1 b_to_c ");
}

TEST_F(media, the_dump_selects_pages_and_hides_passwords) {
    test_clock clock;
    test_graph graph;
    const test_source source(graph, "name=n\nsrc=rtsp://user:secret@camera/1", h264);
    {
        const test_sink gone(graph, "name=n");
        source.write(payload);
        clock.advance_ms(1024);
    }
    const test_sink sink(graph, "name=n");

    const std::string all = dump(graph, {{"--type", "all"}});
    EXPECT_THAT(all, HasSubstr("factorys[1],channels[{total_bytes[3],counts[3],idle_counts[0],low_fps_counts[1],"
                               "stream_links[1],stream_links_levels[0,1,0,"));
    EXPECT_THAT(all, HasSubstr("bytes_log2_levels[0,1,0,"));
    EXPECT_THAT(all, HasSubstr("tick_log2_levels[0,0,0,0,0,0,0,0,0,0,1,0,"));
    EXPECT_THAT(all,
                HasSubstr("name[n],src[rtsp://user:***@camera/1],ticks[1024],idle_check[0],ostreams[1{his_linked[2],"
                          "frames[1],bytes[3]}]}],istreams[0{his_linked[0],frames[0],bytes[0]}]}],channel_class["));
    EXPECT_THAT(all, ContainsRegex(R"(
        \[[0-9]+\]\[4\] ostream\[0x[0-9a-f]+\{magic\[most\],use\[2\],type\[video/h264/nal\],samples\[1\],)"));
    EXPECT_THAT(all, Not(HasSubstr("secret")));

    const std::tuple<media_dump_options, int, int> cases[] = {
        {{}, 2, 2},
        {{{"--type", "channel_class"}}, 4, 4},
        {{.args = {"--type", "module,factory"}, .counts = 1}, 1, 2},
        {{.args = {"--type", "all"}, .start = 6, .counts = UINT32_MAX}, 2, 8},
        {{{"--filter", "camera", "--type", "ostream,istream"}}, 1, 1},
        {{{"--filter", "secret"}}, 0, 0},
    };
    for (const auto& [options, written, matched] : cases) {
        const std::string text = dump(graph, options);
        EXPECT_EQ(std::ranges::count(text, '\n'), written + 2) << text;
        EXPECT_THAT(text, HasSubstr(format("total-matched-counts[%d]", matched)));
    }
    EXPECT_THAT(dump(graph, {.size = 200}), testing::EndsWith("begin--start[0]-----------------------------\r\n"));

    const temp_dir dir;
    char unused = 0;
    const int size = media_dump(graph.module(), {.args = {"--type", "all", "--help"}, .file = dir / "dump"});
    EXPECT_EQ(media_dump(graph.module(), {.buffer = &unused, .file = dir / "dump"}), -1);
    EXPECT_EQ(std::ssize(read_file(dir / "dump")), size);
    EXPECT_THAT(read_file(dir / "dump"), testing::StartsWith(" --help      : get help\r\n"));
    EXPECT_TRUE(opens_of_a_pipe_return(dir / "pipe", [&] { media_dump(graph.module(), {.file = dir / "pipe"}); }));
}

TEST_F(media, a_factory_can_come_from_a_library_file) {
    test_graph graph;
    const auto factory = media_factory_create(graph.module(), LOADABLE_FACTORY, nullptr, nullptr);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->name, "libloadable_factory");
    EXPECT_EQ(media_factory_destroy(*factory, nullptr), 0);
    EXPECT_EQ(media_factory_destroy(*factory, nullptr), -1);
    EXPECT_EQ(factory->data, 4);
    EXPECT_FALSE(media_factory_create(graph.module(), "/no/such/file.so", nullptr, nullptr));
    EXPECT_FALSE(media_factory_create(graph.module(), "libm.so.6", nullptr, nullptr));
}

/// Passes samples on as another type. With "die" it destroys itself in that hook.
class relay final : public media_channel_handler {
public:
    static inline std::atomic<int> created = 0, destroyed = 0;

    relay(const media_channel_origin& origin, std::string_view output)
        : media_channel_handler(origin), output_(media_type_split(output)) {}

private:
    int on_create(const ctx_event& event) override {
        if (media_params_get_int(event.params, "lazy") == 0) {
            out_ = media_ostream_create(channel(), output_, nullptr, &event);
        }
        maybe_die("create", event);
        ++created;
        running_ = true;
        return 0;
    }
    void on_destroy(const ctx_event&) override {
        EXPECT_TRUE(std::exchange(running_, false));
        ++destroyed;
    }
    int on_link(const ctx_event& event) override { return maybe_die(event.sub, event); }
    int on_ctrl(const ctx_event& event) override { return maybe_die("ctrl", event); }

    int on_write(media_istream&, const media_sample& input, const ctx_event& event) override {
        EXPECT_TRUE(running_);
        if (!out_) out_ = media_ostream_create(channel(), output_, nullptr, &event);
        if (const auto out = out_) media_sample_write(*out, *media_sample_create(out->type(), input.data()), &event);
        return maybe_die("write", event);
    }

    int maybe_die(std::string_view hook, const ctx_event& event) {
        if (media_params_get(channel().params, "die") == hook) media_channel_destroy(channel(), &event);
        return 0;
    }

    const media_type_desc output_;
    media_ref<media_ostream> out_;
    bool running_ = false;
};

class relay_plugin final : public media_plugin {
public:
    static inline std::string history;
    static inline std::atomic<int> passes = 0;

    using media_plugin::media_plugin;

private:
    int on_create(const media_params& params) override {
        history = "create";
        add_class<relay>("decode", "pack:audio/aac/adts,audio/aac/raw", "pack:audio/pcm", "audio/pcm");
        add_class<relay>("encode", "pack:audio/pcm", "pack:audio/aac/adts", "audio/aac/adts");
        set_worker("pass", [] {
            if (++passes == 1) throw std::bad_alloc();
            std::this_thread::sleep_for(1ms);
            return 0;
        });
        return media_params_get_int(params, "create");
    }
    int on_start() override {
        history += " start";
        return media_params_get_int(factory().module().params, "start");
    }
    void on_stop() override { history += format(" stop:%d", relay::destroyed.load()); }
    void on_destroy() override { history += format(" destroy:%d", relay::destroyed.load()); }
};

class plugin : public leak_checked {
protected:
    plugin() { relay::created = relay::destroyed = 0; }

    const factory_spec relays_{"dir.d/relay.a", media_plugin::entry<relay_plugin>};
};

TEST_F(plugin, a_factory_gets_stop_before_and_destroy_after_its_channels_also_when_it_fails) {
    for (const auto& [conf, history] :
         {std::pair("create=1", "create stop:0 destroy:0"), {"start=1", "create start stop:0 destroy:0"}}) {
        test_graph graph({}, {conf});
        EXPECT_FALSE(media_factory_create(graph.module(), relays_.file, relays_.entry, nullptr));
        EXPECT_EQ(relay_plugin::history, history);
        EXPECT_FALSE(media_search_channel_class(graph.module(), nullptr, "decode"));
    }

    test_graph graph({relays_});
    const auto channel = graph.create("decode");
    EXPECT_EQ(channel->factory().name, "relay");
    EXPECT_EQ(relays_.entry(channel->factory(), {.name = "pause"}), -1);
    EXPECT_TRUE(wait_until([] { return relay_plugin::passes > 2; }));
    EXPECT_EQ(media_module_destroy(graph.module()), 0);
    EXPECT_EQ(media_module_destroy(graph.module()), -1);
    EXPECT_EQ(relay_plugin::history, "create start stop:0 destroy:1");
    EXPECT_FALSE(media_channel_create(channel->channel_class(), nullptr, nullptr));
    EXPECT_FALSE(media_channel_handler::of<relay>(*channel));
}

/// Its worker waits until it is woken, as a network worker that has nothing due does.
class sleeper_plugin final : public media_plugin {
public:
    static inline std::atomic<int> naps = 0, overslept = 0;

    using media_plugin::media_plugin;

private:
    int on_create(const media_params&) override {
        set_worker(
            "sleep", [this] { return sleep(); }, [this] { wake(); });
        return 0;
    }

    int sleep() {
        std::unique_lock lock(mutex_);
        ++naps;
        if (!woken_.wait_for(lock, patience, [this] { return std::exchange(rung_, false); })) ++overslept;
        return 0;
    }

    void wake() {
        const std::lock_guard lock(mutex_);
        rung_ = true;
        woken_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    bool rung_ = false;
};

TEST_F(plugin, a_stop_ends_the_wait_of_its_worker) {
    test_graph graph({{"dir.d/sleeper.a", media_plugin::entry<sleeper_plugin>}});
    ASSERT_TRUE(wait_until([] { return sleeper_plugin::naps > 0; }));
    EXPECT_EQ(media_module_destroy(graph.module()), 0);
    EXPECT_EQ(sleeper_plugin::overslept, 0);
}

TEST_F(plugin, a_decoder_and_an_encoder_form_a_chain_and_not_a_loop) {
    for (const char* decoder : {"name=n", "name=n\nlazy=1"}) {
        for (const char* encoder : {"name=n", "name=n\nlazy=1"}) {
            test_graph graph({relays_});
            const test_sink sink(graph, "name=n", "audio/aac/adts");
            const auto decode = graph.create("decode", decoder);
            graph.create("encode", encoder);
            const test_source source(graph, "name=n", {"audio", "aac/raw"});
            source.write(payload);
            EXPECT_EQ(sink.samples().size(), 1u) << decoder << encoder;
            EXPECT_EQ(decode->input().links, 1);
        }
    }
}

TEST_F(plugin, threads_that_create_link_write_and_destroy_at_random_leave_nothing_behind) {
    printf_ex_level_set("", 0);
    test_graph graph({relays_});
    const auto churn = [&](uint32_t seed) {
        std::minstd_rand random(seed);
        const auto any = [&](std::initializer_list<const char*> choices) {
            return choices.begin()[random() % choices.size()];
        };
        for (int round = 0; round < 150; ++round) {
            const std::string name = format("name=%s\n", any({"x", "y"}));
            const auto options = [&] {
                return name + format("thread=%s\nflow_ctrl=%s\ndelay.buf.min=1\ndie=%s",
                                     any({"", "module", "factory", "channel", "istream"}), any({"", "jitter", "delay"}),
                                     any({"", "", "create", "check", "linked", "unlinked", "write", "write", "ctrl"}));
            };
            const test_source source(graph, name, {"audio", "aac/raw"});
            const media_ref<media_channel> chain[] = {graph.create("decode", options()),
                                                      graph.create("encode", options())};
            const test_sink sink(graph, options(), "audio/aac/adts");
            for (uint32_t time = 0; time < 8; ++time) source.write(payload, time);

            // Inside a callback of one channel, which may be anyone's, destroy another.
            const auto group = media_name_get(graph.module(), source.channel().name())->channels;
            const auto pick = [&]() -> media_channel& {
                return group.empty() ? sink.channel() : *group[random() % group.size()];
            };
            send_ctrl(pick(), "poke");
            media_channel& victim = pick();
            if (victim.factory().name == "relay") {
                media_channel_call(
                    pick(), [&](const ctx_event& event) { return media_channel_destroy(victim, &event); }, nullptr);
            }
            if (round % 50 == 0) dump(graph, {{"--type", "all"}});
            for (const auto& channel : chain) {
                if (channel) media_channel_destroy(*channel, nullptr);
            }
        }
    };
    std::vector<std::future<void>> threads;
    for (uint32_t seed = 1; seed <= 6; ++seed) threads.push_back(std::async(std::launch::async, churn, seed));
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(patience), std::future_status::ready);
        thread.get();
    }
    media_module_destroy(graph.module());
    EXPECT_GT(relay::created, 1000);
    EXPECT_EQ(relay::created, relay::destroyed);
}

}  // namespace
}  // namespace jme::test

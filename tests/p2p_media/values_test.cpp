// Settings, URLs and the sample header.
#include <numeric>

#include "fixture.h"
#include "p2p_media/messages.h"
#include "p2p_media/sample_header.h"
#include "p2p_media/settings.h"

namespace jme::test {
namespace {

using namespace p2p_media;
using testing::ElementsAre;
using testing::MatchesRegex;

std::optional<p2p::node_create_param> node_of(std::string_view conf, const scheme& traits = rtdp_scheme) {
    return read_node_settings(traits, media_params_create(conf));
}

TEST(p2p_settings, fall_back_and_bring_the_rates_into_order) {
    const std::pair<const char*, video_rates> cases[] = {
        {"", {64, 1024, 300}},
        {"rtdp.video.min_kbps=500\nrtdp.video.max_kbps=200\nrtdp.video.init_kbps=300", {200, 200, 200}},
        {"video.min_kbps=400\nvideo.max_kbps=900\nrtdp.video.max_kbps=0x800\njutp.video.min_kbps=1", {400, 2048, 400}},
    };
    for (const auto& [conf, rates] : cases) {
        EXPECT_EQ(read_factory_rates(rtdp_scheme, media_params_create(conf)), rates) << conf;
    }
}

TEST(p2p_settings, give_fixed_ports_to_a_relay_only) {
    const std::string ports = "rtdp.proxy.port.counts=3\nrtdp.proxy.port.1=0\nrtdp.proxy.port.2=9000\n";
    EXPECT_THAT(node_of(ports)->proxy_port, ElementsAre());
    EXPECT_THAT(node_of(ports + "rtdp.proxy.local=1")->proxy_port, ElementsAre(8606, 9000));
    EXPECT_THAT(node_of("jutp.proxy.local=1", jutp_scheme)->proxy_port, ElementsAre(8608));
    EXPECT_FALSE(node_of("rtdp.proxy.local=1\nrtdp.proxy.port=74142"));

    EXPECT_EQ(node_of("rtdp.proxy.local=1\nrtdp.proxy.ip=127.0.0.2")->local_ip, 0x7f000002u);
    EXPECT_EQ(node_of("rtdp.proxy.local=1\nrtdp.proxy.ip=here")->local_ip, 0u);
    EXPECT_FALSE(node_of("jutp.proxy.local=1\njutp.proxy.ip=here", jutp_scheme));
}

TEST(p2p_settings, draw_a_peer_id_unless_one_is_given) {
    EXPECT_THAT(node_of("")->p2pid, MatchesRegex("0[0-9A-Za-y]{31}"));
    EXPECT_NE(node_of("")->p2pid, node_of("")->p2pid);
    EXPECT_THAT(node_of("rtdp.proxy.local=1")->p2pid, MatchesRegex("z[0-9A-Za-y]{31}"));
    EXPECT_THAT(node_of("rtdp.id_prefix=camera-___")->p2pid, MatchesRegex("camera-_[0-9A-Za-y]{24}"));
    EXPECT_EQ(node_of("rtdp.id=me\nrtdp.id_prefix=x")->p2pid, "me");
}

TEST(p2p_settings, take_the_peer_from_the_url) {
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"rtdp://h/live/cam", 8606},
        {"rtdp://h:0/a/b", 8606},
        {"rtdp://me:pw@h:9000/a/b", 9000},
        {"rtdp://h:0x2328/a/b", 9000},
        {"rtdp://h:65536/a/b", {}},
        {"rtdp://:9000/a/b", {}},
        {"", {}},
    };
    for (const auto& [url, port] : cases) {
        const auto expected = port ? std::optional(peer_address{"h", *port}) : std::nullopt;
        EXPECT_EQ(read_peer_address(rtdp_scheme, url), expected) << url;
    }
}

TEST(p2p_settings, switch_scrambling_off_only_with_both_variables) {
    const auto scrambles_with = [](const char* debug, const char* scramble) {
        const scoped_environment first("jutp_debug", debug), second("jutp_scramble", scramble);
        std::_Exit(fjutp_env_switch());
    };
    // Each in a new process, as the switch is read once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(scrambles_with("yes", "disable"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(scrambles_with("YES", "0"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(scrambles_with("1", "off"), testing::ExitedWithCode(1), "");
}

TEST(p2p_sample_header, is_read_in_either_byte_order_and_at_any_length) {
    // A composition offset sits where older peers write zeros and read nothing.
    const std::pair<const char*, std::optional<stream_sample_header>> cases[] = {
        {"15 010203 04000000 05000000 e80300000000 0000 ff", stream_sample_header{1, {1, 2, 3}, 4, 5, 1000}},
        {"12 000000 00000004 00000005 000100000002 0000 ff", stream_sample_header{2, {}, 4, 5, (int64_t{1} << 32) + 2}},
        {"14 000000 04000000 05000000 e80300000000 88ff ff", stream_sample_header{0, {}, 4, 5, 1000, -120}},
        {"10 000000 00000004 00000005 0000000003e8 0078 ff", stream_sample_header{0, {}, 4, 5, 1000, 120}},
        {"04 000000 04000000 05000000 ff", stream_sample_header{0, {}, 4, 5, 0}},
        {"0c 000000 04000000 05000000 11111111 ff", stream_sample_header{0, {}, 4, 5, 0}},
        {"1c 000000 04000000 05000000 060000000000 0000 11111111 ff", stream_sample_header{0, {}, 4, 5, 6}},
        {"14 000000 04000000 05000000 060000000000 0000", {}},
        {"", {}},
    };
    for (const auto& [digits, header] : cases) {
        const byte_vector message = hex(digits);
        byte_reader in(message);
        EXPECT_EQ(stream_sample_header::read(in), header) << digits;
        EXPECT_TRUE(!header || to_vector(in.rest()) == hex("ff")) << digits;
    }
}

TEST(p2p_messages, carry_any_bytes_in_a_format_block_up_to_their_length_limit) {
    byte_vector block(256);
    std::iota(block.begin(), block.end(), 0);
    std::ranges::rotate(block, block.begin() + '\v');  // a byte that must not be trimmed comes first
    const auto text = stream_request{media_type_create({"video", "flv1", 280, block}), 0x80000001}.write("rtdp");
    EXPECT_THAT(*text, testing::EndsWith("\r\nformat_valid_len=256\r\nrtdp.ctrl_link_id=-2147483647"));

    const auto request = stream_request::read("rtdp", *read_message(bytes_of(*text)));
    EXPECT_EQ(request->type->format, block);
    EXPECT_EQ(request->type->format_capacity, 280u);
    EXPECT_EQ(request->ctrl_link_id, 0x80000001);

    EXPECT_FALSE((media_event{"ctrl", "seek", {}, media_params_create("x=" + std::string(1000, 'x'))}.write("rtdp")));
}

}  // namespace
}  // namespace jme::test

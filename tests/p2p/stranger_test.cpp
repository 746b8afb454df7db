// A stranger who knows both ends' addresses, but sees none of their datagrams, sends as either of them: it can neither
// end, stall nor steer their stream, nor have them send much for it.
#include <random>

#include "transport_fixture.h"

namespace jme::test {
namespace {

/// Forged datagrams, each made from its place in the attack.
struct attack {
    const char* name;
    size_t datagrams;  ///< sent evenly over the attack's ten seconds
    std::function<byte_vector(size_t index, uint16_t numbers, std::mt19937& random)> make;
};

byte_vector header(uint8_t type, uint16_t latest_received, uint16_t msg_seq) {
    byte_vector bytes;
    byte_writer(bytes).u8(type).u8(0).le16(latest_received).le16(msg_seq).le16(0);
    return bytes;
}

uint16_t any_number(std::mt19937& random, uint16_t numbers) {
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, numbers - 1U)(random));
}

const attack attacks[] = {
    {"release_unnumbered", 4000,
     [](size_t, uint16_t numbers, std::mt19937&) { return header(msg_release, numbers, numbers); }},
    {"release_old_and_ahead", 4000,
     [](size_t index, uint16_t numbers, std::mt19937&) {
         // As for tunnels whose numbers all started at 9001.
         return header(msg_release, 0, static_cast<uint16_t>((9001 + index) % numbers));
     }},
    {"release_every_number", 16'384,
     [](size_t index, uint16_t numbers, std::mt19937&) {
         return header(msg_release, 0, static_cast<uint16_t>(index % numbers));
     }},
    {"fragment_every_number", 16'384,
     [](size_t index, uint16_t numbers, std::mt19937&) {
         // A whole message for link 1, with a picture's time of 0.
         const auto number = static_cast<uint16_t>(index % numbers);
         byte_vector bytes = header(msg_data, number, number);
         bytes[1] = first_fragment | last_fragment;
         byte_writer(bytes).le16(number).le16(12).le32(1).le64(0);
         return bytes;
     }},
    {"acks", 4000,
     [](size_t, uint16_t numbers, std::mt19937& random) {
         byte_vector bytes = header(msg_ack, any_number(random, numbers), any_number(random, numbers));
         byte_writer(bytes).le16(any_number(random, numbers) | urgent_bit).le16(any_number(random, numbers));
         byte_writer(bytes).u8(0).u8(8).u8(0).u8(0).be64(random());
         return bytes;
     }},
    {"ack_requests", 4000,
     [](size_t, uint16_t numbers, std::mt19937& random) {
         return header(msg_ack_req, 0, any_number(random, numbers));
     }},
    {"connects", 4000,
     [](size_t index, uint16_t numbers, std::mt19937&) {
         // As the peer, or another, that has started over.
         byte_vector bytes = header(msg_connect, numbers, numbers);
         std::array<uint8_t, max_frame_size> body{};
         span_writer out(body);
         write_connect(out, {.instance = static_cast<uint32_t>(index + 1), .from_p2pid = index % 2 ? "a" : "b"});
         byte_writer(bytes).put(out.written());
         return bytes;
     }},
};

class stranger : public testing::TestWithParam<std::tuple<transport, size_t, bool>> {};

std::string name_of(const testing::TestParamInfo<stranger::ParamType>& info) {
    const auto& [kind, attack, toward_server] = info.param;
    return std::string(kind.name) + "_" + attacks[attack].name + (toward_server ? "_to_receiver" : "_to_sender");
}

/// What the victim sent toward its peer over ten seconds of a stream of pictures, and what came of the stream.
struct outcome {
    size_t victim_bytes = 0;
    size_t attack_bytes = 0;
    uint32_t released_value = 0;  ///< that the other side got when one side ended the stream
};

/// IP and UDP headers.
constexpr size_t datagram_overhead = 28;

outcome stream_under(const transport& kind, const attack* forged, bool toward_server) {
    simulation world(kind);
    recorded_node& server = world.add_server();
    recorded_node& client = world.add_client();
    link_end& sender = client.dial();
    EXPECT_TRUE(world.await(sender, link_notify_connected));
    link_end& receiver = server.invited.front();
    world.internet.run_for(1000);

    world.watch();
    link_send(*sender.link, hex("00"));
    EXPECT_TRUE(world.internet.run_until([&] { return receiver.messages.size() == 1; }, 100));
    const endpoint client_address = world.seen_from(public_ip(2), msg_data).at(0).from;
    const endpoint victim = toward_server ? server_address : client_address;
    const endpoint posed_as = toward_server ? client_address : server_address;
    outcome result;
    world.watch();

    const uint16_t numbers = kind.is_jutp() ? 0x4000 : 10'000;
    std::mt19937 random(7);
    scripted_peer attacker(world.internet, kind, posed_as, victim);
    std::vector<byte_vector> pictures;
    constexpr uint64_t attack_ms = 10'000;
    size_t forged_sent = 0;
    for (uint64_t ms = 0; ms < attack_ms; ++ms) {
        if (ms % 40 == 0) {
            byte_vector picture = random_bytes(3000);
            span_writer(picture).le64(world.internet.now_ms());
            link_send(*sender.link, picture);
            pictures.push_back(std::move(picture));
        }
        if (ms % 200 == 0) link_send(*receiver.link, bytes_of("how is it?"));
        for (const size_t due = forged ? forged->datagrams * (ms + 1) / attack_ms : 0; forged_sent < due;
             ++forged_sent) {
            byte_vector bytes = forged->make(forged_sent, numbers, random);
            result.attack_bytes += bytes.size() + datagram_overhead;
            attacker.send_checked(std::move(bytes));
        }
        world.internet.run_for(1);
    }
    EXPECT_TRUE(world.internet.run_until([&] { return receiver.messages.size() == pictures.size() + 1; }, 1000))
        << receiver.messages.size() - 1 << " of " << pictures.size();
    EXPECT_TRUE(std::equal(pictures.begin(), pictures.end(), receiver.messages.begin() + 1, receiver.messages.end()))
        << "a forged message, or one lost or out of order";
    EXPECT_EQ(sender.messages.size(), attack_ms / 200);
    EXPECT_THAT(sender.notices, ElementsAre(link_notify_connected));
    EXPECT_THAT(receiver.notices, IsEmpty());
    for (const datagram& sent : world.seen) {
        if (sent.from == victim && sent.to == posed_as) result.victim_bytes += sent.bytes.size() + datagram_overhead;
    }

    // The victim's peer ends, and the victim soon learns of it.
    node_destroy(*(toward_server ? client : server).node);
    const link_end& other = toward_server ? receiver : sender;
    EXPECT_TRUE(world.await(other, link_notify_released, 2000));
    result.released_value = other.released_value;
    return result;
}

TEST_P(stranger, can_neither_end_stall_nor_steer_a_stream_nor_have_it_answer_much) {
    const auto& [kind, attack, toward_server] = GetParam();
    silence_logs();
    const outcome usual = stream_under(kind, nullptr, toward_server);
    const outcome attacked = stream_under(kind, &attacks[attack], toward_server);
    const auto extra = static_cast<double>(attacked.victim_bytes) - static_cast<double>(usual.victim_bytes);
    EXPECT_LT(extra, 1.5 * static_cast<double>(attacked.attack_bytes))
        << usual.victim_bytes << " bytes to the peer without the attack, " << attacked.victim_bytes << " with it";
    EXPECT_EQ(attacked.released_value, usual.released_value);
}

INSTANTIATE_TEST_SUITE_P(, stranger,
                         testing::Combine(testing::ValuesIn(transports), testing::Range(size_t{0}, std::size(attacks)),
                                          testing::Bool()),
                         name_of);

}  // namespace
}  // namespace jme::test

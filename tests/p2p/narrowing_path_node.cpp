// One end of narrowing_path.sh: narrowing_path_node jp2pex|jutp receiver|sender|steady_sender
//
// The sender sends sound, and 25 pictures a second at its video link's share as an encoder would, until its input
// closes; the steady sender sends them at 500 kbit/s whatever its share, so that what it sends in one second is what
// it sends in the next. The receiver prints once a second how many pictures arrived, how late the last one was and the
// latest, and how many bore a time that no picture of the sender's can have. Either prints "released V" when a link of
// its ends.
#include <atomic>
#include <cstdio>
#include <thread>

#include "jcore/time/tick.h"
#include "p2p_kit/node_program.h"
#include "support/support.h"

namespace jme::test {
namespace {

using namespace p2p;

constexpr const char* receiver_ip = "198.51.100.2";
constexpr uint16_t receiver_port = 8607;
constexpr uint64_t picture_interval_ms = 40;

/// Both ends run on one machine, so a picture's tick tells the receiver how long it took. Sound is shorter.
std::atomic<uint32_t> pictures = 0;
std::atomic<uint32_t> strange = 0;
std::atomic<uint64_t> latency_ms = 0;
std::atomic<uint64_t> worst_ms = 0;

/// Further than this from now, a picture's time is none of the sender's.
constexpr uint64_t plausible_ms = 60'000;

void on_released(const link_ptr&, const link_notify& notice) {
    if (notice.type == link_notify_released) say(("released " + std::to_string(notice.value)).c_str());
}

void accept_and_count(const link_ptr& invited, byte_span /*request*/) {
    link_accept(*invited, {.on_data =
                               [](const link_ptr&, byte_span picture) {
                                   if (picture.size() < sizeof(uint64_t)) return;
                                   const uint64_t sent_ms = byte_reader(picture).le64();
                                   const uint64_t now = tick_ms();
                                   if (sent_ms > now || now - sent_ms > plausible_ms) {
                                       ++strange;
                                       return;
                                   }
                                   latency_ms = now - sent_ms;
                                   worst_ms = std::max(worst_ms.load(), latency_ms.load());
                                   ++pictures;
                               },
                           .on_notify = on_released});
}

int receive() {
    say("ready");
    std::atomic<bool> done = false;
    const std::jthread reader([&] {
        std::getchar();
        done = true;
    });
    for (uint64_t second = tick_ms() / 1000 + 1; !done; ++second) {
        while (tick_ms() < second * 1000 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::printf("second %llu pictures %u latency_ms %llu worst_ms %llu strange %u\n",
                    static_cast<unsigned long long>(second), pictures.exchange(0),
                    static_cast<unsigned long long>(latency_ms.load()),
                    static_cast<unsigned long long>(worst_ms.exchange(0)), strange.exchange(0));
        std::fflush(stdout);
    }
    return 0;
}

/// The tunnel's own figures, on one line.
std::string estimate(link_cb& link) {
    std::array<char, 4096> status{};
    size_t length = 0;
    if (link_get_status(link, status, length) != 0) return {};
    std::string line;
    for (const char c : std::string_view(status.data(), length)) {
        if (c != '\n' && c != ' ') line += c;
        if (c == '\n') line += ' ';
    }
    return line;
}

int send(const node_ptr& node, bool steady) {
    constexpr uint32_t steady_kbps = 500;
    std::atomic<uint32_t> share_kbps = 300;
    const link_ptr video = link_create(
        {.cb = node,
         .remote_addr = receiver_ip,
         .remote_port = receiver_port,
         .settings = {.min_kbps = 64, .max_kbps = 8192, .on_notify = [&](const link_ptr&, const link_notify& notice) {
                          if (notice.type == link_notify_bandwidth) {
                              share_kbps = notice.value;
                          } else {
                              on_released(nullptr, notice);
                          }
                      }}});
    const link_ptr audio = link_create({.cb = node,
                                        .remote_addr = receiver_ip,
                                        .remote_port = receiver_port,
                                        .settings = {.urgent = true, .on_notify = on_released}});
    if (!video || !audio || !wait_until([&] { return link_is_connected(*video) && link_is_connected(*audio); })) {
        return 1;
    }
    say("ready");
    std::atomic<bool> done = false;
    const std::jthread reader([&] {
        std::getchar();
        done = true;
    });
    uint64_t next = tick_ms();
    uint64_t second = next / 1000;
    while (!done) {
        const uint32_t kbps = steady ? steady_kbps : share_kbps.load();
        byte_vector picture(std::max<size_t>(kbps * 128 / 25, sizeof(uint64_t)));
        span_writer(picture).le64(tick_ms());
        link_send(*video, picture);
        link_send(*audio, byte_vector(sizeof(uint64_t) - 1));
        next += picture_interval_ms;
        while (tick_ms() < next) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (next / 1000 != second) {
            second = next / 1000;
            std::printf("second %llu share_kbps %u %s\n", static_cast<unsigned long long>(second), share_kbps.load(),
                        estimate(*video).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

int play(const transport& kind, const std::string& role) {
    const bool receiver = role == "receiver";
    const bool steady = role == "steady_sender";
    const node_ptr node = kind.create({.p2pid = steady ? "sender" : role,
                                       .proxy_local = receiver,
                                       .proxy_port = {receiver_port},
                                       .send_uniform = true,
                                       .own_thread = true,
                                       .on_link_request = accept_and_count});
    if (!node) return 1;
    return receiver ? receive() : send(node, steady);
}

}  // namespace
}  // namespace jme::test

int main(int argc, char** argv) {
    return jme::test::node_main(argc, argv, &jme::test::play);
}

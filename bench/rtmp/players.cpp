#include "bench/rtmp/players.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "jrtmp/rtmp_types.h"
#include "support/support.h"

namespace jme::bench {
namespace {

constexpr size_t handshake_size = 1536;
constexpr uint32_t default_chunk_size = 128;

// The message types are the protocol's own; everything else here is the players' own reading of it.
using enum rtmp_msg_type;

enum user_event : uint16_t { ping_request = 6, ping_response = 7 };

struct address {
    std::string host;
    uint16_t port = 1935;
    std::string app;
    std::string stream;
};

address parse_url(const std::string& url) {
    const std::string rest = url.substr(url.find("//") + 2);
    const size_t slash = rest.find('/'), last = rest.rfind('/'), colon = rest.find(':');
    address where{rest.substr(0, std::min(colon, slash)), 1935, rest.substr(slash + 1, last - slash - 1),
                  rest.substr(last + 1)};
    if (colon < slash) where.port = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1, slash - colon - 1)));
    return where;
}

void put_big(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

uint32_t get_big(const uint8_t* in, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

// The little of AMF0 that a player says.

void amf_string(std::string& out, std::string_view text) {
    out += '\x02';
    put_big(out, text.size(), 2);
    out += text;
}

void amf_number(std::string& out, double value) {
    out += '\x00';
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put_big(out, bits, 8);
}

void amf_null(std::string& out) {
    out += '\x05';
}

void amf_member(std::string& out, std::string_view name) {
    put_big(out, name.size(), 2);
    out += name;
}

/// Reads an AMF0 number at `at`, or nothing.
std::optional<double> read_number(std::string_view in, size_t at) {
    if (at + 9 > in.size() || in[at] != 0) return std::nullopt;
    uint64_t bits = 0;
    for (size_t i = 1; i < 9; ++i) bits = bits << 8 | static_cast<uint8_t>(in[at + i]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

/// One viewer: its socket and what it has read of the stream.
struct players::player {
    enum class phase { handshake, connecting, playing };

    struct chunk_stream {
        uint32_t length = 0;
        rtmp_msg_type type{};
        uint32_t stream_id = 0;
        bool extended = false;
        uint32_t have = 0;    ///< of the message under way
        std::string payload;  ///< kept only for the control messages and the commands
    };

    int socket = -1;
    phase state = phase::handshake;
    std::string in;
    std::string out;
    uint32_t chunk_size = default_chunk_size;
    std::map<uint32_t, chunk_stream> streams;
    uint64_t received = 0;
    uint64_t acknowledged = 0;
    uint32_t window = 0;
    size_t pictures = 0;
    bool wants_write = false;

    ~player() {
        if (socket >= 0) close(socket);
    }

    void send_message(uint32_t csid, rtmp_msg_type type, uint32_t stream_id, std::string_view payload) {
        for (size_t at = 0; at == 0 || at < payload.size(); at += default_chunk_size) {
            if (at == 0) {
                out += static_cast<char>(csid);
                put_big(out, 0, 3);
                put_big(out, payload.size(), 3);
                out += static_cast<char>(type);
                for (int i = 0; i < 4; ++i) out += static_cast<char>(stream_id >> (8 * i));
            } else {
                out += static_cast<char>(0xc0 | csid);
            }
            out += payload.substr(at, default_chunk_size);
        }
    }

    void send_control(rtmp_msg_type type, uint64_t value, int bytes) {
        std::string payload;
        put_big(payload, value, bytes);
        send_message(2, type, 0, payload);
    }

    void start(const address& where) {
        std::string hello(1 + handshake_size, '\0');
        hello[0] = 3;
        for (size_t i = 9; i < hello.size(); ++i) hello[i] = static_cast<char>(i * 7);
        out += hello;

        std::string connect;
        amf_string(connect, "connect");
        amf_number(connect, 1);
        connect += '\x03';
        amf_member(connect, "app");
        amf_string(connect, where.app);
        amf_member(connect, "tcUrl");
        amf_string(connect, "rtmp://" + where.host + ':' + std::to_string(where.port) + '/' + where.app);
        amf_member(connect, "flashVer");
        amf_string(connect, "LNX 9,0,124,2");
        amf_member(connect, "capabilities");
        amf_number(connect, 15);
        amf_member(connect, "audioCodecs");
        amf_number(connect, 3191);
        amf_member(connect, "videoCodecs");
        amf_number(connect, 252);
        amf_member(connect, "");
        connect += '\x09';
        connect_command = std::move(connect);

        std::string create;
        amf_string(create, "createStream");
        amf_number(create, 2);
        amf_null(create);
        create_command = std::move(create);

        std::string play;
        amf_string(play, "play");
        amf_number(play, 0);
        amf_null(play);
        amf_string(play, where.stream);
        play_command = std::move(play);
    }

    /// Deals with every whole chunk that has come, and acknowledges what the server's window asks for.
    void take_input() {
        size_t used = 0;
        if (state == phase::handshake) {
            if (in.size() < 1 + 2 * handshake_size) return;
            out += in.substr(1, handshake_size);  // the echo of its S1
            used = 1 + 2 * handshake_size;
            state = phase::connecting;
            send_message(3, amf0_command, 0, connect_command);
            send_message(3, amf0_command, 0, create_command);
        }
        for (;;) {
            const size_t consumed = take_chunk(std::string_view(in).substr(used));
            if (consumed == 0) break;
            used += consumed;
        }
        in.erase(0, used);
        if (window != 0 && received - acknowledged >= window / 2) {
            send_control(acknowledgement, received & 0xffffffff, 4);
            acknowledged = received;
        }
    }

    /// The bytes of one whole chunk at the start of `data`, after dealing with it; 0 when it is not all there.
    size_t take_chunk(std::string_view data) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        if (data.empty()) return 0;
        const int format = bytes[0] >> 6;
        uint32_t csid = bytes[0] & 0x3f;
        size_t at = 1;
        if (csid < 2) {
            const size_t extra = csid == 0 ? 1 : 2;
            if (data.size() < 1 + extra) return 0;
            csid = 64 + bytes[1] + (csid == 1 ? 256u * bytes[2] : 0u);
            at += extra;
        }
        constexpr std::array<size_t, 4> header_sizes{11, 7, 3, 0};
        if (data.size() < at + header_sizes[format]) return 0;
        chunk_stream& stream = streams[csid];
        chunk_stream next = stream;
        uint32_t timestamp = 0;
        if (format <= 2) timestamp = get_big(bytes + at, 3);
        if (format <= 1) {
            next.length = get_big(bytes + at + 3, 3);
            next.type = static_cast<rtmp_msg_type>(bytes[at + 6]);
        }
        if (format == 0)
            next.stream_id = bytes[at + 7] | bytes[at + 8] << 8 | bytes[at + 9] << 16 | bytes[at + 10] << 24;
        if (format <= 2) next.extended = timestamp == 0xffffff;
        at += header_sizes[format];
        if (next.extended) at += 4;
        if (format != 3) next.have = 0;
        const uint32_t body = std::min(chunk_size, next.length - next.have);
        if (data.size() < at + body) return 0;

        const bool kept = next.type != video && next.type != audio && next.type != amf0_data;
        if (next.have == 0) next.payload.clear();
        if (kept) next.payload.append(data.substr(at, body));
        next.have += body;
        stream = std::move(next);
        received += at + body;
        if (stream.have == stream.length) {
            take_message(stream);
            stream.have = 0;
        }
        return at + body;
    }

    void take_message(chunk_stream& message) {
        const std::string& payload = message.payload;
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        switch (message.type) {
            case video: ++pictures; break;
            case set_chunk_size:
                if (payload.size() >= 4) chunk_size = get_big(bytes, 4) & 0x7fff'ffff;
                break;
            case window_ack_size:
                if (payload.size() >= 4) window = get_big(bytes, 4);
                break;
            case user_control:
                if (payload.size() >= 6 && get_big(bytes, 2) == ping_request) {
                    std::string answer;
                    put_big(answer, ping_response, 2);
                    answer += payload.substr(2, 4);
                    send_message(2, user_control, 0, answer);
                }
                break;
            case amf0_command:
                // The answer to createStream names the stream to play: "_result", 2, null, its number.
                if (payload.starts_with(std::string("\x02\x00\x07_result", 10)) && read_number(payload, 10) == 2.0) {
                    const size_t id_at = 19 + (payload.size() > 19 && payload[19] == 5 ? 1 : 0);
                    const auto id = read_number(payload, id_at);
                    if (id && state == phase::connecting) {
                        send_message(8, amf0_command, static_cast<uint32_t>(*id), play_command);
                        state = phase::playing;
                    }
                }
                break;
            default: break;
        }
    }

    std::string connect_command, create_command, play_command;
};

players::players(std::string url, size_t fps) : url_(std::move(url)), fps_(fps), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("no epoll");
}

players::~players() {
    players_.clear();
    close(epoll_);
}

void players::join() {
    const address where = parse_url(url_);
    auto& viewer = *players_.emplace_back(std::make_unique<player>());
    viewer.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(where.port);
    inet_pton(AF_INET, where.host.c_str(), &to.sin_addr);
    if (connect(viewer.socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error("a player cannot connect to " + url_);
    }
    const int on = 1;
    setsockopt(viewer.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(viewer.socket, F_SETFL, fcntl(viewer.socket, F_GETFL) | O_NONBLOCK);
    viewer.start(where);
    epoll_event interest{EPOLLIN | EPOLLOUT, {.ptr = &viewer}};
    viewer.wants_write = true;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, viewer.socket, &interest);
    pump(0);
}

/// A server may wait for a key picture before a new player's first, so they join in batches that wait together.
void players::grow_to(size_t count) {
    constexpr size_t batch = 100;
    while (players_.size() < count) {
        const size_t first = players_.size();
        while (players_.size() < std::min(count, first + batch)) join();
        wait_for("a player did not start", [&] {
            return std::all_of(players_.begin() + static_cast<ptrdiff_t>(first), players_.end(),
                               [](const auto& viewer) { return viewer->pictures > 0; });
        });
    }
    watch(2);
}

std::vector<size_t> players::first_seconds(size_t count, size_t seconds) {
    const size_t first = players_.size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (players_.size() < first + count) join();
    while (std::chrono::steady_clock::now() < end) pump(10);
    std::vector<size_t> pictures;
    for (size_t i = first; i < players_.size(); ++i) pictures.push_back(players_[i]->pictures);
    return pictures;
}

void players::watch(size_t seconds) {
    for (const auto& viewer : players_) viewer->pictures = 0;
    wait_for("a player fell behind", [&] {
        return std::ranges::all_of(players_, [&](const auto& viewer) { return viewer->pictures >= seconds * fps_; });
    });
}

void players::wait_for(const char* what, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string(what) + " on " + url_);
        pump(10);
    }
}

void players::pump(int timeout_ms) {
    std::array<epoll_event, 256> ready{};
    const int count = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), timeout_ms);
    for (int i = 0; i < count; ++i) {
        auto& viewer = *static_cast<player*>(ready[i].data.ptr);
        if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            char buffer[65536];
            for (;;) {
                const ssize_t got = recv(viewer.socket, buffer, sizeof buffer, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    throw std::runtime_error("the server closed a player of " + url_);
                }
                if (got < 0) break;
                viewer.in.append(buffer, static_cast<size_t>(got));
                if (static_cast<size_t>(got) < sizeof buffer) break;
            }
            viewer.take_input();
        }
        while (!viewer.out.empty()) {
            const ssize_t sent = send(viewer.socket, viewer.out.data(), viewer.out.size(), MSG_NOSIGNAL);
            if (sent <= 0) break;
            viewer.out.erase(0, static_cast<size_t>(sent));
        }
        if (viewer.wants_write != !viewer.out.empty()) {
            viewer.wants_write = !viewer.out.empty();
            epoll_event interest{EPOLLIN | (viewer.wants_write ? EPOLLOUT : 0u), {.ptr = &viewer}};
            epoll_ctl(epoll_, EPOLL_CTL_MOD, viewer.socket, &interest);
        }
    }
}

}  // namespace jme::bench

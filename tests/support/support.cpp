/*
 * Gives tests scratch directories, scoped environment variables, ports, files and sample bytes.
 * Directory names and port choices draw on one random generator, which a mutex guards; a name or
 * port that proves taken is drawn again. Ports stay claimed through sockets kept in a static list,
 * while directories and variables are undone by destructors.
 */
#include "support/support.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jcore/sys/file.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/socket.h"

namespace jme::test {
namespace {

/// Differs between processes that start in the same instant.
uint32_t random_number() {
    static std::mutex mutex;
    static std::mt19937 generator(std::random_device{}() ^ os::process_id());
    const std::lock_guard lock(mutex);
    return static_cast<uint32_t>(generator());
}

bool can_bind(uint16_t port) {
    // Both sockets are temporaries, so this only probes the port and does not keep it.
    return os::socket(os::socket_type::tcp).bind({any_ip, port}) &&
           os::socket(os::socket_type::udp).bind({any_ip, port});
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is asked before the clock, so even a zero time-out asks it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

temp_dir::temp_dir() {
    do {
        // `create_directory` returns false for a directory that already exists, which draws
        // another name; other errors throw.
        path_ = os::from_path(std::filesystem::temp_directory_path() / format("jme-test-%08x", random_number()));
    } while (!std::filesystem::create_directory(os::to_path(path_)));
}

temp_dir::~temp_dir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(os::to_path(path_), ignored);
}

scoped_environment::scoped_environment(const char* name, const std::optional<std::string>& value)
    : name_(name), before_(os::environment(name)) {
    os::set_environment(name, value);
}

scoped_environment::~scoped_environment() {
    os::set_environment(name_, before_);
}

uint16_t free_port() {
    // Ports go in groups of four. Keeping a socket on the last of a group is what claims the group among the tests.
    constexpr uint16_t lowest = 20000;
    // The last group starts at 20000 + 2999 * 4 = 31996, so no port goes above 31999.
    constexpr uint16_t groups = 3000;
    static std::mutex mutex;
    static std::vector<os::socket> claims;

    for (int attempt = 0; attempt < groups; ++attempt) {
        const auto port = static_cast<uint16_t>(lowest + random_number() % groups * 4);
        os::socket claim(os::socket_type::udp);
        // For 20000, the claim sits on 20003 while 20000 and 20001 are probed. Two tests that draw
        // the same group collide on the claim, and the loser draws again.
        if (claim.bind({loopback_ip, static_cast<uint16_t>(port + 3)}) && can_bind(port) && can_bind(port + 1)) {
            const std::lock_guard lock(mutex);
            claims.push_back(std::move(claim));
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

std::string read_file(const std::string& name) {
    const os::file file(name, os::open_mode::read);
    if (!file) throw std::runtime_error("cannot read " + name);
    byte_vector data(static_cast<size_t>(file.size().value()));
    // Cuts the buffer to what was really read, should that be less than the size.
    data.resize(file.read_at(0, data).value());
    return std::string(text_of(data));
}

void write_file(const std::string& name, std::string_view content) {
    if (file_save(name, bytes_of(content)) != 0) throw std::runtime_error("cannot write " + name);
}

byte_vector hex(std::string_view digits) {
    std::string packed(digits);
    std::erase_if(packed, [](char c) { return c == ' ' || c == '\n'; });
    byte_vector data(packed.size() / 2);
    // An odd count is refused first, since the halved size would have dropped a digit: "01 f"
    // packs to three digits but one byte.
    if (packed.size() % 2 != 0 || pack_hex2bin(data, packed) < 0) throw std::invalid_argument("not hex: " + packed);
    return data;
}

byte_vector random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    byte_vector data(size);
    // Keeps the low eight bits of each number; the standard fixes this generator's sequence, so a
    // seed gives the same bytes everywhere.
    std::ranges::generate(data, [&] { return static_cast<uint8_t>(generator()); });
    return data;
}

std::string source_path(std::string_view relative) {
    return JME_SOURCE_DIR "/" + std::string(relative);
}

std::string program_path(std::string_view name) {
    return JME_BINARY_DIR "/bin/" + std::string(name);
}

}  // namespace jme::test

// What most tests need: scratch space, waiting, ports and sample bytes. A failure throws, which fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"

namespace jme::test {

using namespace std::chrono_literals;

/// Long enough for a sanitized build on a busy machine. Only a failing test waits this long.
inline constexpr std::chrono::milliseconds patience = 60s;

/// Asks `condition` every few milliseconds until it holds. False when the time runs out.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = patience);

/// A new directory, removed with all it holds.
class temp_dir {
public:
    temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir();

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + '/' + std::string(name); }

private:
    std::string path_;
};

/// Sets or removes an environment variable for the length of a scope.
class scoped_environment {
public:
    scoped_environment(const char* name, const std::optional<std::string>& value);
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;
    ~scoped_environment();

private:
    const char* name_;
    std::optional<std::string> before_;
};

/// A port that is free for TCP and UDP, and so is the next one. Both stay this process's own: no other test is given
/// them, and they lie below the range from which the system picks.
uint16_t free_port();

std::string read_file(const std::string& name);
void write_file(const std::string& name, std::string_view content);

/// "01 fe" as two bytes.
byte_vector hex(std::string_view digits);

/// The same bytes for the same seed.
byte_vector random_bytes(size_t size, uint32_t seed = 1);

/// A file of the checkout ("examples/preview.js"), and a program of this build ("jme_host").
std::string source_path(std::string_view relative);
std::string program_path(std::string_view name);

}  // namespace jme::test

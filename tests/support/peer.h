// Other people's programs as test peers. Linux only. A program that is missing fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/support.h"

namespace jme::test {

/// A shell command running in the background, its output and errors collected. It is killed with its children when the
/// object goes, or when a signal such as an interrupt ends this process first. Start the command with "exec" when `pid`
/// or `signal` must mean the program and not the shell.
class peer {
public:
    explicit peer(const std::string& command);
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;
    ~peer();

    int pid() const { return pid_; }
    bool running();
    void signal(int number);

    /// The exit code (128 + the signal when one ended it), or nothing when it still runs after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = patience);

    /// All that it has printed so far.
    std::string output() const;

    /// False when it ends, or the time runs out, before it prints `text`.
    [[nodiscard]] bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = patience);

    /// The processor time that the process has used, and its resident memory. For benchmarks.
    double cpu_seconds() const;
    size_t resident_bytes() const;

private:
    temp_dir scratch_;
    int pid_ = 0;
    std::optional<int> exit_code_;
};

/// Runs a shell command to its end and returns what it printed, errors included. Throws unless it exits with 0.
std::string run(const std::string& command, std::chrono::milliseconds timeout = 3 * patience);

/// `text` as one word of a shell command.
std::string shell_quoted(std::string_view text);

/// Waits until something listens on a TCP port, without connecting: some peers serve one client only.
[[nodiscard]] bool wait_for_listener(uint16_t port);

/// Makes a named pipe and calls `open` on it, once with no reader and once with one, and tells whether both calls
/// returned in time. A call that hangs is let go by a reader that comes late, so a failure ends.
[[nodiscard]] bool opens_of_a_pipe_return(const std::string& pipe, const std::function<void()>& open);

}  // namespace jme::test

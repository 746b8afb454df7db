// Child processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace jme::os {

/// A hidden child whose standard input, output and error are pipes to this process. Destroying the object closes the
/// pipes; the child is not stopped, and leaves no zombie behind when it ends.
class child_process {
public:
    /// Runs a command line: through /bin/sh on Linux, as it stands on Windows. Null on failure; see `last_error()`.
    static std::unique_ptr<child_process> start(const std::string& command_line);

    virtual ~child_process() = default;

    /// One blocking read of the child's output; 0 at its end.
    virtual std::optional<size_t> read(std::span<uint8_t> buffer) = 0;

    /// One blocking write to the child's input. Fails, without a signal, when the child has gone.
    virtual std::optional<size_t> write(std::span<const uint8_t> data) = 0;

    /// Lets the child see the end of its input.
    virtual void close_input() = 0;
};

}  // namespace jme::os

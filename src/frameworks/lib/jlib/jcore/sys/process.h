// This process, its modules and its children.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/process.h"

namespace jme {

/// The full path of the host executable.
std::optional<std::string> process_get_path();

struct module_location {
    std::string directory;  ///< the module's path without the name that matched
    size_t index = 0;       ///< which name that was
};

/// The first loaded module whose path ends with one of `names`, in any letter case, after a separator.
std::optional<module_location> process_get_module_path(std::span<const std::string_view> names);

/// 0 with administrator rights, else -1.
int process_check_root();

/// A hidden child on two pipes, used by one thread. The child may outlive it.
using process_pipe = os::child_process;

std::unique_ptr<process_pipe> process_pipe_create(const std::string& command_line);

/// One blocking transfer. The number of bytes (0 at the end of the output); -1 for an empty span, -2 on failure.
int process_pipe_read(process_pipe& pipe, std::span<uint8_t> buffer);
int process_pipe_write(process_pipe& pipe, byte_span data);

}  // namespace jme

// The environment, error texts and facts about this process. Any thread may call these. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jme::os {

std::optional<std::string> environment(const char* name);

/// Sets a variable of this process, or removes it. Not safe while another thread reads the environment.
void set_environment(const char* name, const std::optional<std::string>& value);

/// The code of the calling thread's last failed system call.
int last_error();
void set_last_error(int code);

/// The system's message for an error code; empty when it has none.
std::string error_text(int code);

/// The full path of the host executable; empty when the system refuses.
std::string executable_path();

/// The full paths of the executable and of every library loaded into it; empty when the system refuses.
std::vector<std::string> loaded_module_paths();

/// Whether the process has administrator rights; nothing when the system cannot tell.
std::optional<bool> is_administrator();

uint32_t process_id();

/// How many descriptors (files and sockets together) the process may have open at once; none where there is no
/// such limit.
std::optional<size_t> descriptor_limit();

/// The processor that runs the calling thread right now.
uint32_t processor_index();

/// The processor's own cycle counter.
uint64_t processor_cycles();

}  // namespace jme::os

// Whole files, file locks and the names of debug dumps. Names are UTF-8. For anything finer see `os::file`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/file.h"
#include "platforms/api/system.h"

namespace jme {

enum flock_operation { flock_shared = 1, flock_exclusive = 2, flock_no_wait = 4, flock_unlock = 8 };

/// Gives up the lock that `file` holds and takes the one asked for. 0 or -1.
int flock(os::file& file, int operation);

enum class file_locking { none = 0, exclusive = 1 };

/// Nothing for a file that cannot be read, that is empty, or that is larger than `max_size`.
std::optional<byte_vector> file_load(const std::string& name, file_locking locking = file_locking::none,
                                     size_t max_size = INT32_MAX);

/// Replaces what the file holds, in place. 0 or -1.
int file_save(const std::string& name, byte_span data, file_locking locking = file_locking::none);

/// 0; -2 when the file cannot be measured or its size does not fit.
int file_size(const std::string& name, uint32_t& size);

/// A new name for a debug dump, when the variable `env_path_name` names a directory (with its last separator) and the
/// variable `env_module_name` contains `module`.
std::optional<std::string> file_log_name_prepare(const char* env_path_name, const char* env_module_name,
                                                 std::string_view module, std::string_view type, int32_t id,
                                                 std::string_view extension);

/// The system's message for an error code, by default that of the calling thread's last failure.
std::string sys_error_text(int code = os::last_error());

}  // namespace jme

// Replacing files that this process may have loaded. Names are UTF-8 and may hold any character that a path can.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jme::os {

/// Makes a directory that did not exist before and that no other user can change. Its name is `prefix` and a few more
/// characters. Nothing on failure; see `last_error()`.
std::optional<std::string> create_private_directory(const std::string& prefix);

/// What is installed is the bytes that were verified, held in memory: a file that was unpacked into a shared directory
/// could be exchanged by another user before it is read again.
struct file_replacement {
    std::span<const uint8_t> data;
    std::string target;  ///< need not exist
};

struct installation {
    std::vector<file_replacement> files;  ///< in the order of their installation; all in one directory

    /// Removed once the files are installed.
    std::string package;

    /// Where a system that needs a script writes it: beside the targets, where whoever could change it could change
    /// them too. The script removes itself last.
    std::string script;
};

/// The new files are written beside the old ones. Linux renames them into place at once. Windows starts a hidden batch
/// file, which tries to copy them until the old ones are unloaded. False, with `error` naming the step and the system's
/// reason, when that fails; nothing is left beside the targets then.
bool install(const installation& job, std::string& error);

}  // namespace jme::os

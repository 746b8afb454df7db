// Replacing files that this process may have loaded. Names are UTF-8 and may hold any character that a path can.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace jme::os {

/// Makes a directory that did not exist before and that no other user can change. Its name is `prefix` and a few more
/// characters. Nothing on failure; see `last_error()`.
std::optional<std::string> create_private_directory(const std::string& prefix);

struct file_replacement {
    std::string source;
    std::string target;  ///< need not exist
};

struct installation {
    std::vector<file_replacement> files;  ///< in the order of their installation

    /// Removed once the files are installed: the private directory with all it holds, and the package.
    std::string directory;
    std::string package;

    /// Where a system that needs a script writes it. The script removes itself last.
    std::string script;
};

/// Linux replaces the files at once. Windows starts a hidden batch file, which tries until they are unloaded. False,
/// with `error` naming the step and the system's reason, when that fails; the caller then removes the directory.
bool install(const installation& job, std::string& error);

}  // namespace jme::os

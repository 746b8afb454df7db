// Directories. Names are UTF-8.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jme {

/// Creates every level of `path` that is missing. 0 or -2.
int dir_make(std::string_view path);

/// A walk over the entries of one directory, "." and ".." included.
class dir_listing {
public:
    explicit dir_listing(std::filesystem::directory_iterator entries) : entries_(std::move(entries)) {}

    /// The next name, or nothing at the end.
    friend std::optional<std::string> dir_read(dir_listing& listing);

private:
    std::filesystem::directory_iterator entries_;
    size_t dots_ = 0;
};

std::unique_ptr<dir_listing> dir_open(std::string_view path);

/// The directory of the host executable, with its last separator.
std::optional<std::string> dir_get_workdir();

/// Of the first loaded module whose path contains one of `names`: the path up to that name.
std::optional<std::string> dir_get_module_dir(std::span<const std::string_view> names);

}  // namespace jme

// The directory of one store. After a failure, `os::last_error()` tells why.
#pragma once

#include <string>
#include <string_view>

#include "jcore/container/bytes.h"
#include "platforms/api/file.h"

namespace jme::dps {

/// The file whose lock marks a directory as taken by a store.
inline constexpr std::string_view lock_name = "depository.lock";

class directory {
public:
    /// Creates the levels of `path` that are missing.
    explicit directory(std::string_view path);

    /// With its last separator.
    const std::string& path() const { return path_; }

    os::file open(const std::string& name, os::open_mode mode) const { return {path_ + name, mode}; }

    /// True unless the name is known to be free.
    bool may_exist(const std::string& name) const;

    /// Also succeeds when there is no such file.
    bool remove(const std::string& name) const;

    /// Replaces `to`, if that exists.
    bool rename(const std::string& from, const std::string& to) const;

    /// Gives a file new content in one step: a kill or a full disk leaves the old.
    bool replace(const std::string& name, byte_span content) const;

    /// Claims the directory for this store until it is destroyed, without waiting. False when another store, in this
    /// process or another, holds it: two stores on one directory would overwrite each other's records.
    bool lock();

private:
    std::string path_;
    os::file lock_;
};

}  // namespace jme::dps

// Replacing a file in one step, so that a kill or a full disk leaves either the old content or the new.
#pragma once

#include <string>

#include "platforms/api/file.h"

namespace jme {

/// A new file beside `target`, under a temporary name. It is removed again unless it is committed. After a failure,
/// `os::last_error()` tells why.
class replacement_file {
public:
    explicit replacement_file(std::string target);
    replacement_file(const replacement_file&) = delete;
    replacement_file& operator=(const replacement_file&) = delete;
    ~replacement_file();

    explicit operator bool() const { return !name_.empty(); }
    os::file& content() { return content_; }

    /// Takes the target's place. Windows refuses that while the target is open.
    bool commit();

private:
    std::string target_;
    std::string name_;
    os::file content_;
};

}  // namespace jme

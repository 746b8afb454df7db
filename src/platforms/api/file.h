// Files. Names are UTF-8; after a failure, `last_error()` tells why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace jme::os {

/// The separator that this system prefers between the levels of a path.
char path_separator();

/// True for '/', and on Windows also for '\'.
bool is_path_separator(char c);

/// A name as `std::filesystem` needs it, and back. Never build a path from a plain string: Windows would read it in
/// the ANSI code page.
std::filesystem::path to_path(std::string_view name);
std::string from_path(const std::filesystem::path& path);

struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using stream = std::unique_ptr<std::FILE, stream_closer>;

/// A buffered stream that child processes do not inherit. `mode` is as for `fopen`; name "b" in it. Only a regular
/// file opens: a pipe or a device, which could hold the caller, is refused at once.
stream open_stream(const std::string& name, const char* mode);

/// Writes to standard output at once, with no translation of line ends.
bool write_standard_output(std::string_view text);

enum class open_mode {
    read,            ///< an existing file, read only
    update,          ///< an existing file, read and write
    open_or_create,  ///< read and write; what the file holds is kept
    create,          ///< read and write; what the file holds is dropped
    create_new,      ///< read and write; fails when the name is taken
    update_sole,     ///< as `update`, for a file that is no link and has no other name, which could lead elsewhere
    replace_sole,    ///< as `create`, but what is there already is emptied only if `update_sole` would open it
};

enum class lock_mode { shared, exclusive };

/// An open, unbuffered file addressed by offset. It may be renamed or removed while open.
class file {
public:
    file() = default;
    file(const std::string& name, open_mode mode);
    file(file&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}
    file& operator=(file other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~file() { close(); }

    explicit operator bool() const { return handle_ != closed; }

    /// Fills `buffer` and returns the count, which is short only at the end of the file.
    std::optional<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const;

    /// Writes all of `data`. After a failure any first part of it may be in the file.
    bool write_at(uint64_t offset, std::span<const uint8_t> data);

    std::optional<uint64_t> size() const;

    /// Cuts the file or extends it with zeros.
    bool resize(uint64_t size);

    /// Returns once everything written is on the disk.
    bool sync();

    /// Takes a lock that excludes the locks of other `file`s of the same name, also within this process. On Windows it
    /// lies on the first byte, which others then cannot touch.
    bool lock(lock_mode mode, bool wait);
    bool unlock();

    /// Releases the lock too. False when the system reports a late write error.
    bool close();

private:
    static constexpr intptr_t closed = -1;
    intptr_t handle_ = closed;
};

}  // namespace jme::os

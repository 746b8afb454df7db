#include "platforms/api/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "retry.h"

namespace jme::os {
namespace {

int open_flags(open_mode mode) {
    switch (mode) {
        case open_mode::read: return O_RDONLY;
        case open_mode::update: return O_RDWR;
        case open_mode::update_sole: return O_RDWR | O_NOFOLLOW;
        case open_mode::replace_sole: return O_RDWR | O_CREAT | O_NOFOLLOW;
        case open_mode::open_or_create: return O_RDWR | O_CREAT;
        case open_mode::create: return O_RDWR | O_CREAT | O_TRUNC;
        case open_mode::create_new: return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

int stream_flags(std::string_view mode) {
    const bool both = mode.find('+') != mode.npos;
    switch (mode.empty() ? 'r' : mode[0]) {
        case 'w': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        case 'a': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        default: return both ? O_RDWR : O_RDONLY;
    }
}

int descriptor(intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

char path_separator() {
    return '/';
}

bool is_path_separator(char c) {
    return c == '/';
}

std::filesystem::path to_path(std::string_view name) {
    return name;
}

std::string from_path(const std::filesystem::path& path) {
    return path;
}

// Opening a named pipe would wait for its other end; with O_NONBLOCK it fails or returns at once, and is refused.
stream open_stream(const std::string& name, const char* mode) {
    const int opened = retry([&] { return ::open(name.c_str(), stream_flags(mode) | O_CLOEXEC | O_NONBLOCK, 0666); });
    if (opened < 0) return nullptr;
    const auto refuse = [&](int code) {
        ::close(opened);
        errno = code;
        return stream();
    };
    struct stat status {};
    if (fstat(opened, &status) != 0) return refuse(errno);
    if (!S_ISREG(status.st_mode)) return refuse(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    if (fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0) return refuse(errno);
    std::FILE* buffered = fdopen(opened, mode);
    if (!buffered) ::close(opened);
    return stream(buffered);
}

bool write_standard_output(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// O_NONBLOCK changes nothing for a regular file, and keeps a named pipe from hanging the caller.
file::file(const std::string& name, open_mode mode)
    : handle_(retry([&] { return ::open(name.c_str(), open_flags(mode) | O_CLOEXEC | O_NONBLOCK, 0666); })) {
    struct stat status {};
    const bool sole = mode == open_mode::update_sole || mode == open_mode::replace_sole;
    if (!sole || handle_ == closed) return;
    if (fstat(descriptor(handle_), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        ::close(descriptor(std::exchange(handle_, closed)));
        errno = EMLINK;
    } else if (mode == open_mode::replace_sole && !resize(0)) {
        const int error = errno;
        ::close(descriptor(std::exchange(handle_, closed)));
        errno = error;
    }
}

std::optional<size_t> file::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    size_t done = 0;
    while (done < buffer.size()) {
        const auto rest = buffer.subspan(done);
        const ssize_t count = retry(
            [&] { return pread(descriptor(handle_), rest.data(), rest.size(), static_cast<off_t>(offset + done)); });
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    return done;
}

bool file::write_at(uint64_t offset, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t count =
            retry([&] { return pwrite(descriptor(handle_), data.data(), data.size(), static_cast<off_t>(offset)); });
        if (count <= 0) return false;
        data = data.subspan(static_cast<size_t>(count));
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

std::optional<uint64_t> file::size() const {
    struct stat status {};
    if (fstat(descriptor(handle_), &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    return static_cast<uint64_t>(status.st_size);
}

bool file::resize(uint64_t size) {
    return retry([&] { return ftruncate(descriptor(handle_), static_cast<off_t>(size)); }) == 0;
}

bool file::sync() {
    return retry([&] { return fdatasync(descriptor(handle_)); }) == 0;
}

bool file::lock(lock_mode mode, bool wait) {
    const int operation = (mode == lock_mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    return retry([&] { return ::flock(descriptor(handle_), operation); }) == 0;
}

bool file::unlock() {
    return ::flock(descriptor(handle_), LOCK_UN) == 0;
}

bool file::close() {
    return handle_ == closed || ::close(descriptor(std::exchange(handle_, closed))) == 0;
}

}  // namespace jme::os

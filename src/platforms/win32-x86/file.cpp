#include "platforms/api/file.h"

#include <io.h>
#include <algorithm>

#include "win32.h"

namespace jme::os {
namespace {

constexpr size_t largest_transfer = 1 << 30;

DWORD disposition(open_mode mode) {
    switch (mode) {
        case open_mode::read:
        case open_mode::update:
        case open_mode::update_sole: return OPEN_EXISTING;
        case open_mode::open_or_create:
        case open_mode::replace_sole: return OPEN_ALWAYS;
        case open_mode::create: return CREATE_ALWAYS;
        case open_mode::create_new: return CREATE_NEW;
    }
    return OPEN_EXISTING;
}

HANDLE native(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

DWORD transfer_size(size_t wanted) {
    return static_cast<DWORD>(std::min(wanted, largest_transfer));
}

}  // namespace

char path_separator() {
    return '\\';
}

bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

std::filesystem::path to_path(std::string_view name) {
    return to_wide(name);
}

std::string from_path(const std::filesystem::path& path) {
    return from_wide(path.native());
}

stream open_stream(const std::string& name, const char* mode) {
    stream opened(_wfopen(to_wide(name).c_str(), (to_wide(mode) + L'N').c_str()));
    // A pipe or a device, such as CON, could hold the caller.
    if (opened && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened.get())))) != FILE_TYPE_DISK) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return opened;
}

bool write_standard_output(std::string_view text) {
    std::fflush(stdout);
    DWORD count = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), transfer_size(text.size()), &count, nullptr);
}

file::file(const std::string& name, open_mode mode) {
    const DWORD access = mode == open_mode::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const bool sole = mode == open_mode::update_sole || mode == open_mode::replace_sole;
    // A reparse point is opened itself, not followed, and then refused.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (sole ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    handle_ = reinterpret_cast<intptr_t>(
        CreateFileW(to_wide(name).c_str(), access, sharing, nullptr, disposition(mode), flags, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!sole || handle_ == closed) return;
    if (!GetFileInformationByHandle(native(handle_), &information) || information.nNumberOfLinks != 1 ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(native(std::exchange(handle_, closed)));
        SetLastError(ERROR_TOO_MANY_LINKS);
    } else if (mode == open_mode::replace_sole && !resize(0)) {
        const DWORD error = GetLastError();
        CloseHandle(native(std::exchange(handle_, closed)));
        SetLastError(error);
    }
}

std::optional<size_t> file::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED position = at(offset + done);
        DWORD count = 0;
        if (!ReadFile(native(handle_), &buffer[done], transfer_size(buffer.size() - done), &count, &position) &&
            GetLastError() != ERROR_HANDLE_EOF) {
            return std::nullopt;
        }
        if (count == 0) break;
        done += count;
    }
    return done;
}

bool file::write_at(uint64_t offset, std::span<const uint8_t> data) {
    while (!data.empty()) {
        OVERLAPPED position = at(offset);
        DWORD count = 0;
        if (!WriteFile(native(handle_), data.data(), transfer_size(data.size()), &count, &position) || count == 0) {
            return false;
        }
        data = data.subspan(count);
        offset += count;
    }
    return true;
}

std::optional<uint64_t> file::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(native(handle_), &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

bool file::resize(uint64_t size) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(native(handle_), end, nullptr, FILE_BEGIN) && SetEndOfFile(native(handle_));
}

bool file::sync() {
    return FlushFileBuffers(native(handle_));
}

bool file::lock(lock_mode mode, bool wait) {
    const DWORD flags =
        (mode == lock_mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    OVERLAPPED position = at(0);
    return LockFileEx(native(handle_), flags, 0, 1, 0, &position);
}

bool file::unlock() {
    OVERLAPPED position = at(0);
    return UnlockFileEx(native(handle_), 0, 1, 0, &position) || GetLastError() == ERROR_NOT_LOCKED;
}

bool file::close() {
    return handle_ == closed || CloseHandle(native(std::exchange(handle_, closed)));
}

}  // namespace jme::os

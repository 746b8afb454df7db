/*
 * Answers questions about the process and its machine through Win32: environment, error codes,
 * module paths, rights and processor counters. Names and texts are UTF-8 for callers and UTF-16
 * for Windows, so to_wide and from_wide stand at each crossing. The functions share no state of
 * their own. The error code belongs to the calling thread and later Windows calls can overwrite
 * it, so it has to be read straight after the call in question.
 */
#include "platforms/api/system.h"

#include "win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>

namespace jme::os {
namespace {

constexpr DWORD longest_text = 32768;

}  // namespace

std::optional<std::string> environment(const char* name) {
    std::wstring value(longest_text, L'\0');
    // A variable that is set but empty gives length 0, as a missing one does. Only the error code
    // tells them apart, so an old one is cleared first.
    SetLastError(ERROR_SUCCESS);
    value.resize(GetEnvironmentVariableW(to_wide(name).c_str(), value.data(), longest_text));
    if (value.empty() && GetLastError() != ERROR_SUCCESS) return std::nullopt;
    return from_wide(value);
}

void set_environment(const char* name, const std::optional<std::string>& value) {
    // The runtime library keeps a copy of its own, from which it reads TZ; for it an empty value is none.
    _wputenv_s(to_wide(name).c_str(), to_wide(value.value_or("")).c_str());
    // A null value removes the variable, whereas an empty string leaves it set.
    SetEnvironmentVariableW(to_wide(name).c_str(), value ? to_wide(*value).c_str() : nullptr);
}

int last_error() {
    return static_cast<int>(GetLastError());
}

void set_last_error(int code) {
    SetLastError(static_cast<DWORD>(code));
}

std::string error_text(int code) {
    if (code == 0) return {};
    wchar_t buffer[512];
    const DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      static_cast<DWORD>(code), 0, buffer, std::size(buffer), nullptr);
    const std::wstring_view text(buffer, size);
    // System messages end in a line break. If nothing but blanks is found, npos + 1 wraps to 0 and
    // the result is empty.
    return from_wide(text.substr(0, text.find_last_not_of(L" \r\n") + 1));
}

std::string executable_path() {
    std::wstring path(longest_text, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), longest_text));
    return from_wide(path);
}

std::vector<std::string> loaded_module_paths() {
    const HANDLE handle = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    // Failure is INVALID_HANDLE_VALUE rather than null, so unique_handle would try to close it.
    if (handle == INVALID_HANDLE_VALUE) return {};
    const unique_handle snapshot(handle);

    std::vector<std::string> paths;
    // Module32FirstW fails unless dwSize is filled in beforehand.
    MODULEENTRY32W module{.dwSize = sizeof module};
    for (BOOL more = Module32FirstW(handle, &module); more; more = Module32NextW(handle, &module)) {
        paths.push_back(from_wide(module.szExePath));
    }
    return paths;
}

std::optional<bool> is_administrator() {
    HANDLE handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle)) return std::nullopt;
    const unique_handle token(handle);

    DWORD size = 0;
    GetTokenInformation(handle, TokenGroups, nullptr, 0, &size);
    // The first call only reports the size. Whole TOKEN_GROUPS give the alignment that the
    // structure needs, rounded up: 100 bytes at 12 each make 8 + 1 elements.
    std::vector<TOKEN_GROUPS> storage(size / sizeof(TOKEN_GROUPS) + 1);
    if (!GetTokenInformation(handle, TokenGroups, storage.data(), size, &size)) return std::nullopt;

    const SID_AND_ATTRIBUTES* groups = storage[0].Groups;
    return std::any_of(groups, groups + storage[0].GroupCount,
                       [](const auto& group) { return IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid); });
}

uint32_t process_id() {
    return GetCurrentProcessId();
}

uint32_t processor_index() {
    return GetCurrentProcessorNumber();
}

uint64_t processor_cycles() {
    return __builtin_ia32_rdtsc();
}

/// Sockets are handles, which have no such limit.
std::optional<size_t> descriptor_limit() {
    return std::nullopt;
}

}  // namespace jme::os

// Windows keeps a loaded library from being overwritten, so a hidden batch file copies the new files over the old ones
// once the process that holds them has let go, however long that takes.
#include "platforms/api/installer.h"

#include "win32.h"
// After windows.h, which it needs.
#include <sddl.h>

#include <random>

#include "platforms/api/file.h"
#include "platforms/api/system.h"

namespace jme::os {
namespace {

/// The paths reach the batch file through its environment. Its text is then plain ASCII, and no character of a path
/// can change what a line does: cmd expands a variable once, and the quotes keep the separators in it literal.
constexpr std::string_view variable_prefix = "jme_install_";

struct local_freer {
    void operator()(void* memory) const { LocalFree(memory); }
};

/// Full control for the user that runs this process, and nothing for anybody else.
std::unique_ptr<void, local_freer> owner_only_descriptor() {
    HANDLE handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle)) return nullptr;
    const unique_handle token(handle);
    DWORD size = 0;
    GetTokenInformation(handle, TokenUser, nullptr, 0, &size);
    std::vector<TOKEN_USER> storage(size / sizeof(TOKEN_USER) + 1);
    wchar_t* sid = nullptr;
    if (!GetTokenInformation(handle, TokenUser, storage.data(), size, &size) ||
        !ConvertSidToStringSidW(storage[0].User.Sid, &sid)) {
        return nullptr;
    }
    const std::wstring text = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L')';
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, local_freer>(descriptor);
}

std::string variable(std::string_view name, size_t index = 0) {
    return std::string(variable_prefix) + std::string(name) + (index == 0 ? "" : '_' + std::to_string(index));
}

/// The name under which a new file waits beside the one that it replaces.
std::string staging_name(const file_replacement& file) {
    return file.target + ".new";
}

/// Copies each file until the copy succeeds, waiting about four seconds between tries, then removes the new files,
/// the package and the batch file itself, last.
std::string batch_text(const installation& job) {
    std::string text = "@echo off\r\n";
    for (size_t index = 1; index <= job.files.size(); ++index) {
        const std::string source = '%' + variable("source", index) + '%';
        const std::string target = '%' + variable("target", index) + '%';
        const std::string label = "copy_" + std::to_string(index);
        text += ':' + label + "\r\n";
        // A file that has gone is not waited for.
        text += "if not exist \"" + source + "\" goto " + label + "_done\r\n";
        text += "copy /Y \"" + source + "\" \"" + target + "\" >nul 2>nul\r\n";
        text += "if errorlevel 1 (\r\n";
        text += "    ping -n 5 127.0.0.1 >nul 2>nul\r\n";
        text += "    goto " + label + "\r\n";
        text += ")\r\n";
        text += "del /F /Q \"" + source + "\" >nul 2>nul\r\n";
        text += ':' + label + "_done\r\n";
    }
    text += "del /F /Q \"%" + variable("package") + "%\" >nul 2>nul\r\n";
    // cmd has read the whole line before the file goes, and leaves without looking for the next one.
    text += "del /F /Q \"%" + variable("script") + "%\" >nul 2>nul & exit\r\n";
    return text;
}

/// This process's environment without variables of an earlier installation, and with this one's.
std::wstring batch_environment(const installation& job) {
    std::vector<std::pair<std::string, std::string>> settings = {{variable("package"), job.package},
                                                                 {variable("script"), job.script}};
    for (size_t index = 1; index <= job.files.size(); ++index) {
        settings.emplace_back(variable("source", index), staging_name(job.files[index - 1]));
        settings.emplace_back(variable("target", index), job.files[index - 1].target);
    }

    std::wstring block;
    const std::wstring ours = to_wide(variable_prefix);
    if (wchar_t* const inherited = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = inherited; *entry; entry += wcslen(entry) + 1) {
            if (_wcsnicmp(entry, ours.c_str(), ours.size()) != 0) block.append(entry).push_back(L'\0');
        }
        FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [name, value] : settings) block.append(to_wide(name + '=' + value)).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

/// cmd from the system's own directory, whatever the search path holds; with /d it runs no AutoRun command and with
/// /v:off it expands no '!'. Of the doubled quotes, cmd strips the outer pair.
bool start_hidden(const installation& job, std::string& error) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        error = "GetSystemDirectory() with syserr[" + error_text(last_error()) + ']';
        return false;
    }
    const std::wstring program = std::wstring(system, length) + L"\\cmd.exe";
    std::wstring command = L"cmd.exe /d /v:off /c \"\"%" + to_wide(variable("script")) + L"%\"\"";
    std::wstring environment = batch_environment(job);

    STARTUPINFOW startup{.cb = sizeof startup, .dwFlags = STARTF_USESHOWWINDOW, .wShowWindow = SW_HIDE};
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &started)) {
        error = "CreateProcess() with syserr[" + error_text(last_error()) + ']';
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

bool write_file(const std::string& name, std::span<const uint8_t> data) {
    const stream written = open_stream(name, "wb");
    return written && std::fwrite(data.data(), 1, data.size(), written.get()) == data.size() &&
           std::fflush(written.get()) == 0;
}

void remove_staged(const installation& job) {
    for (const file_replacement& file : job.files) DeleteFileW(to_wide(staging_name(file)).c_str());
    DeleteFileW(to_wide(job.script).c_str());
}

}  // namespace

std::optional<std::string> create_private_directory(const std::string& prefix) {
    const auto descriptor = owner_only_descriptor();
    if (!descriptor) return std::nullopt;
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes, .lpSecurityDescriptor = descriptor.get()};

    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += letters[pick(random)];
        if (CreateDirectoryW(to_wide(name).c_str(), &attributes)) return name;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

bool install(const installation& job, std::string& error) {
    const std::string text = batch_text(job);
    bool written = write_file(job.script, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    for (const file_replacement& file : job.files) written = written && write_file(staging_name(file), file.data);
    if (!written) {
        error = "fopen() with syserr[" + error_text(last_error()) + ']';
        remove_staged(job);
        return false;
    }
    if (start_hidden(job, error)) return true;
    remove_staged(job);
    return false;
}

}  // namespace jme::os

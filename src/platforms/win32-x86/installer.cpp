#include "platforms/api/installer.h"

#include <random>

#include "platforms/api/file.h"
#include "win32.h"

namespace jme::os {
namespace {

/// Inside double quotes a batch file still expands percent signs.
std::string quoted(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
        text += c;
        if (c == '%') text += '%';
    }
    return text + '"';
}

/// Each file is moved again and again until the process that has it loaded lets it go.
std::string batch_text(const installation& job) {
    std::string text = "@echo off\r\nchcp 65001 >nul\r\n";
    for (size_t i = 0; i < job.files.size(); ++i) {
        const std::string label = "file" + std::to_string(i);
        text += ':' + label + "\r\nmove /y " + quoted(job.files[i].source) + ' ' + quoted(job.files[i].target) +
                " >nul 2>&1 || (ping -n 2 127.0.0.1 >nul & goto " + label + ")\r\n";
    }
    text += "rmdir /s /q " + quoted(job.directory) + " >nul 2>&1\r\n";
    text += "del /f /q " + quoted(job.package) + " >nul 2>&1\r\n";
    text += "(goto) 2>nul & del /f /q \"%~f0\"\r\n";
    return text;
}

std::string system_reason() {
    return "syserr[" + std::to_string(GetLastError()) + ']';
}

}  // namespace

std::optional<std::string> create_private_directory(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = prefix + std::to_string(random() % 1000000000u);
        // A new directory under the user's own profile takes its owner-only rights from there.
        if (CreateDirectoryW(to_wide(name).c_str(), nullptr)) return name;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

bool install(const installation& job, std::string& error) {
    const std::string text = batch_text(job);
    file script(job.script, open_mode::create);
    if (!script || !script.write_at(0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}) ||
        !script.close()) {
        error = "write() with " + system_reason();
        return false;
    }
    std::wstring command = L"cmd.exe /d /c \"" + to_wide(job.script) + L"\"";
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESHOWWINDOW, .wShowWindow = SW_HIDE};
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &started)) {
        error = "CreateProcess() with " + system_reason();
        DeleteFileW(to_wide(job.script).c_str());
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

}  // namespace jme::os

#include "platforms/api/process.h"

#include "win32.h"

namespace jme::os {
namespace {

bool make_pipe(unique_handle& read_end, unique_handle& write_end) {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 0)) return false;
    read_end.reset(reader);
    write_end.reset(writer);
    return true;
}

bool let_inherit(const unique_handle& handle) {
    return SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

class piped_child final : public child_process {
public:
    bool spawn(const std::string& command_line) {
        // A child that inherited our end of its input would never see that input end.
        unique_handle child_input;
        unique_handle child_output;
        if (!make_pipe(child_input, input_) || !make_pipe(output_, child_output) || !let_inherit(child_input) ||
            !let_inherit(child_output)) {
            return false;
        }

        STARTUPINFOW startup{.cb = sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        startup.hStdInput = child_input.get();
        startup.hStdOutput = startup.hStdError = child_output.get();
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(nullptr, to_wide(command_line).data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &child)) {
            return false;
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        return true;
    }

    std::optional<size_t> read(std::span<uint8_t> buffer) override {
        DWORD count = 0;
        if (ReadFile(output_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return count;
        return GetLastError() == ERROR_BROKEN_PIPE ? std::optional<size_t>(0) : std::nullopt;
    }

    std::optional<size_t> write(std::span<const uint8_t> data) override {
        DWORD count = 0;
        if (!WriteFile(input_.get(), data.data(), static_cast<DWORD>(data.size()), &count, nullptr)) {
            return std::nullopt;
        }
        return count;
    }

    void close_input() override { input_.reset(); }

private:
    unique_handle input_;
    unique_handle output_;
};

}  // namespace

std::unique_ptr<child_process> child_process::start(const std::string& command_line) {
    auto child = std::make_unique<piped_child>();
    if (!child->spawn(command_line)) return nullptr;
    return child;
}

}  // namespace jme::os

#include "jcore/sys/process.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.process");

namespace jme {

std::optional<std::string> process_get_path() {
    std::string path = os::executable_path();
    if (!path.empty()) return path;
    JME_ERR("process_get_path() failed when GetModuleFileName() with err[%d].", os::last_error());
    return std::nullopt;
}

namespace {

/// Whether `path` names the file `name`, and not a file whose name merely ends like it.
bool is_file_of(std::string_view path, std::string_view name) {
    if (name.empty() || !ends_with_nocase(path, name)) return false;
    const std::string_view before = path.substr(0, path.size() - name.size());
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    return is_separator(name.front()) || (!before.empty() && is_separator(before.back()));
}

}  // namespace

std::optional<module_location> process_get_module_path(std::span<const std::string_view> names) {
    for (const std::string& path : os::loaded_module_paths()) {
        for (size_t index = 0; index < names.size(); ++index) {
            if (is_file_of(path, names[index])) {
                return module_location{path.substr(0, path.size() - names[index].size()), index};
            }
        }
    }
    return std::nullopt;
}

int process_check_root() {
    const auto administrator = os::is_administrator();
    if (!administrator) JME_ERR("process_check_root() failed with LastError[%d].", os::last_error());
    return administrator.value_or(false) ? 0 : -1;
}

std::unique_ptr<process_pipe> process_pipe_create(const std::string& command_line) {
    if (command_line.empty()) {
        JME_ERR("process_pipe_create() failed with invalid param.");
        return nullptr;
    }
    auto child = os::child_process::start(command_line);
    if (!child) {
        JME_ERR("process_pipe_create(%s) failed when CreateProcess() with LastError[%d].", command_line.c_str(),
                os::last_error());
    }
    return child;
}

int process_pipe_read(process_pipe& pipe, std::span<uint8_t> buffer) {
    if (buffer.empty()) return -1;
    const auto count = pipe.read(buffer);
    return count ? static_cast<int>(*count) : -2;
}

int process_pipe_write(process_pipe& pipe, byte_span data) {
    if (data.empty()) return -1;
    const auto count = pipe.write(data);
    return count ? static_cast<int>(*count) : -2;
}

}  // namespace jme

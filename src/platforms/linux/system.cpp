#include "platforms/api/system.h"

#include <link.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platforms/api/clock.h"

namespace jme::os {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

int last_error() {
    return errno;
}

void set_last_error(int code) {
    errno = code;
}

std::string error_text(int code) {
    const char* text = code != 0 ? strerrordesc_np(code) : nullptr;
    return text ? text : "";
}

std::string executable_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::vector<std::string> loaded_module_paths() {
    std::vector<std::string> paths{executable_path()};
    const auto add = [](dl_phdr_info* module, size_t, void* list) {
        if (*module->dlpi_name == '/') static_cast<std::vector<std::string>*>(list)->emplace_back(module->dlpi_name);
        return 0;
    };
    dl_iterate_phdr(add, &paths);
    return paths;
}

std::optional<bool> is_administrator() {
    return geteuid() == 0;
}

uint32_t process_id() {
    return static_cast<uint32_t>(getpid());
}

uint32_t processor_index() {
    return static_cast<uint32_t>(std::max(sched_getcpu(), 0));
}

uint64_t processor_cycles() {
#ifdef __x86_64__
    return __builtin_ia32_rdtsc();
#else
    return monotonic_us();
#endif
}

std::optional<size_t> descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace jme::os

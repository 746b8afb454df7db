#include "jcore/sys/dir.h"

#include "jcore/log/printf_ex.h"
#include "platforms/api/file.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.dir");

namespace jme {

int dir_make(std::string_view path) {
    if (path.empty()) return 0;
    std::error_code error;
    std::filesystem::create_directories(os::to_path(path), error);
    if (!error) return 0;
    JME_ERR("dir_make(path[%.*s]) failed when mkdir() with syserr[%s].", JME_SV(path), error.message().c_str());
    return -2;
}

std::unique_ptr<dir_listing> dir_open(std::string_view path) {
    std::error_code error;
    std::filesystem::directory_iterator entries(os::to_path(path), error);
    if (!error) return std::make_unique<dir_listing>(std::move(entries));
    JME_ERR("dir_open(path[%.*s]) failed when FindFirstFile() with syserr[%s].", JME_SV(path), error.message().c_str());
    return nullptr;
}

std::optional<std::string> dir_read(dir_listing& listing) {
    if (listing.dots_ < 2) return std::string(++listing.dots_, '.');
    if (listing.entries_ == std::filesystem::directory_iterator()) return std::nullopt;

    std::string name = os::from_path(listing.entries_->path().filename());
    std::error_code error;
    if (listing.entries_.increment(error); error) listing.entries_ = {};
    return name;
}

std::optional<std::string> dir_get_workdir() {
    std::string path = os::executable_path();
    while (!path.empty() && !os::is_path_separator(path.back())) path.pop_back();
    if (!path.empty()) return path;
    JME_ERR("dir_get_workdir() fail when GetModuleFileName.");
    return std::nullopt;
}

std::optional<std::string> dir_get_module_dir(std::span<const std::string_view> names) {
    for (const std::string& path : os::loaded_module_paths()) {
        for (const std::string_view name : names) {
            if (const size_t at = path.find(name); !name.empty() && at != path.npos) return path.substr(0, at);
        }
    }
    return std::nullopt;
}

}  // namespace jme

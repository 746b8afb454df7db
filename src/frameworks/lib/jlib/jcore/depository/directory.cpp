#include "jcore/depository/directory.h"

#include "jcore/sys/dir.h"
#include "platforms/api/system.h"

namespace jme::dps {

directory::directory(std::string_view path) : path_(path) {
    if (!os::is_path_separator(path_.back())) path_ += '/';
    dir_make(path_);
}

bool directory::may_exist(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(os::to_path(path_ + name), error) || error;
}

bool directory::remove(const std::string& name) const {
    std::error_code error;
    std::filesystem::remove(os::to_path(path_ + name), error);
    return !error;
}

bool directory::rename(const std::string& from, const std::string& to) const {
    std::error_code error;
    std::filesystem::rename(os::to_path(path_ + from), os::to_path(path_ + to), error);
    return !error;
}

bool directory::lock() {
    // The file stays behind: removing it would let a store that opened it just before lock a name that is gone.
    lock_ = open(std::string(lock_name), os::open_mode::open_or_create);
    return lock_ && lock_.lock(os::lock_mode::exclusive, false);
}

bool directory::replace(const std::string& name, byte_span content) const {
    // One fixed name: the longest keys leave no room for a suffix, and kills leave no growing litter.
    const std::string temporary = "replace.tmp";
    os::file file = open(temporary, os::open_mode::create);
    if (file && file.write_at(0, content) && file.close() && rename(temporary, name)) return true;

    const int reason = os::last_error();
    file.close();
    remove(temporary);
    os::set_last_error(reason);
    return false;
}

}  // namespace jme::dps
